// Share tokens: the part of a guest's link (/s/<token>) that names one photo. 128 random bits
// as 26 characters of RFC 4648 base32, lowercase and without padding, so a link fits a small QR
// code, reads aloud without case and cannot be guessed.
#pragma once

#include <string>
#include <string_view>

namespace mirelo {

inline constexpr std::size_t kShareTokenLength = 26;

// A new token from the system's cryptographic random source.
std::string newShareToken();
// Whether `token` is one newShareToken could have made: 26 characters of a–z and 2–7, the last
// one carrying only the 128th bit's remainder (its low three bits zero).
bool validShareToken(std::string_view token);

}  // namespace mirelo
