/*
 * Decodes, checks and encodes Base64 text. Decoding and checking share one table-driven walker,
 * which validates the text and passes decoded bytes to a callback; one caller appends them all,
 * the other counts them and keeps only the beginning. Bytes are emitted before the rest of the
 * text is checked, so results count only once the walk has returned true. Encoding is left to
 * OpenSSL.
 */
#include "base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace mirelo {

namespace {

// The three markers lie above the digit values 0 to 63 and have the bit of 64 set, which the
// walker's combined range test relies on.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kLineBreak = 0xfe;
constexpr std::uint8_t kPad = 0xfd;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  // A zero entry would mean the digit `A`, so every entry starts as invalid.
  for (auto& entry : table) entry = kInvalid;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  table['\r'] = kLineBreak;
  table['\n'] = kLineBreak;
  table['='] = kPad;
  return table;
}

constexpr auto kTable = makeTable();

// Walks the text group by group, handing each decoded group of 1 to 3 bytes to `emit`.
template <class Emit>
bool walk(std::string_view text, Emit&& emit) {
  std::uint8_t group[4];
  int filled = 0;
  bool ended = false;  // a padded group was seen; only line breaks may follow
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // The common case: four alphabet characters in a row.
    if (filled == 0 && !ended && i + 4 <= size) {
      const std::uint8_t a = kTable[bytes[i]], b = kTable[bytes[i + 1]], c = kTable[bytes[i + 2]], d = kTable[bytes[i + 3]];
      // One marker among the four lifts the OR to 64 or more, so a single comparison checks them
      // all. `TWFu` gives 19, 22, 5, 46, thus 0x4D616E, the bytes `Man`.
      if ((a | b | c | d) < 64) {
        const std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        const char out[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
        emit(out, 3);
        i += 4;
        continue;
      }
    }
    // Slow path, one character at a time, for groups broken by line breaks or padding: in `TW`,
    // line break, `Fu`, `group` keeps the first two values across the break. The fast path resumes
    // once the group is empty.
    const std::uint8_t value = kTable[bytes[i++]];
    if (value == kLineBreak) continue;
    if (value == kInvalid || ended) return false;
    if (value == kPad) {
      // "xx==" or "xxx=": padding only in the last two places of a group, and "x===" never.
      if (filled < 2) return false;
      if (filled == 2) {
        // The second '=' must follow, possibly after line breaks.
        while (i < size && kTable[bytes[i]] == kLineBreak) ++i;
        if (i >= size || kTable[bytes[i]] != kPad) return false;
        ++i;
        // `TQ==` holds 19 and 16: 19 << 2 | 16 >> 4 is 77, `M`.
        const char out[1] = {static_cast<char>((group[0] << 2) | (group[1] >> 4))};
        emit(out, 1);
      } else {
        const char out[2] = {static_cast<char>((group[0] << 2) | (group[1] >> 4)),
                             static_cast<char>((group[1] << 4) | (group[2] >> 2))};
        emit(out, 2);
      }
      filled = 0;
      ended = true;
      continue;
    }
    group[filled++] = value;
    if (filled == 4) {
      const char out[3] = {static_cast<char>((group[0] << 2) | (group[1] >> 4)),
                           static_cast<char>((group[1] << 4) | (group[2] >> 2)),
                           static_cast<char>((group[2] << 6) | group[3])};
      emit(out, 3);
      filled = 0;
    }
  }
  // An unpadded tail such as `TWE` leaves three values waiting and fails; empty text passes with
  // nothing emitted.
  return filled == 0;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string& out) {
  out.clear();
  // Enough for any valid text, as each group takes at least four characters and yields at most
  // three bytes.
  out.reserve(text.size() / 4 * 3);
  return walk(text, [&](const char* bytes, std::size_t count) { out.append(bytes, count); });
}

bool scanBase64(std::string_view text, std::size_t& size, std::string& head, std::size_t headLimit) {
  size = 0;
  head.clear();
  return walk(text, [&](const char* bytes, std::size_t count) {
    // With a limit of 4, the first full group adds 3 bytes, the second 1, later ones none, while
    // `size` goes on counting.
    if (head.size() < headLimit) head.append(bytes, std::min(count, headLimit - head.size()));
    size += count;
  });
}

std::string encodeBase64(std::string_view bytes) {
  // Rounded up to whole groups: 4 bytes need 8 characters. EVP_EncodeBlock also writes a closing
  // NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace mirelo
