// Standard Base64 (RFC 4648, section 4) as paper images arrive in data URLs: the standard
// alphabet, '=' padding required, line breaks (CR and LF) skipped anywhere, nothing else allowed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelo {

// Decodes `text` into `out`. Returns false, with `out` unspecified, for any text that is not
// Base64 by the rules above. Bits left over in the last group are ignored.
[[nodiscard]] bool decodeBase64(std::string_view text, std::string& out);

// Checks `text` like decodeBase64 without keeping the decoded bytes: gives their number in
// `size` and the first `headLimit` of them in `head`. A large image is validated and sniffed
// without a decoded copy of it.
// Standard Base64 of `bytes`, with '=' padding and no line breaks.
std::string encodeBase64(std::string_view bytes);

[[nodiscard]] bool scanBase64(std::string_view text, std::size_t& size, std::string& head, std::size_t headLimit);

}  // namespace mirelo
