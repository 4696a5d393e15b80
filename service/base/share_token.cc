/*
 * Encodes 16 random bytes as a token, five bits to a character, and checks a given token's length,
 * alphabet and last character.
 */
#include "share_token.h"

#include <array>
#include <cstdint>

#include "ids.h"

namespace mirelo {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// The inverse of kAlphabet, so both change together: 'a' is 0, '2' is 26, '7' is 31.
int valueOf(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string newShareToken() {
  std::array<unsigned char, 16> bytes;
  randomBytes(bytes.data(), bytes.size());
  std::string token;
  token.reserve(kShareTokenLength);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      token += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 128 = 25 × 5 + 3: the last character holds three bits, padded with zeros.
  token += kAlphabet[(buffer << (5 - bits)) & 31];
  return token;
}

bool validShareToken(std::string_view token) {
  if (token.size() != kShareTokenLength) return false;
  for (const char c : token)
    if (valueOf(c) < 0) return false;
  // '4' is 28, a multiple of four, and passes; 'b' is 1 and fails.
  return (valueOf(token.back()) & 3) == 0;
}

}  // namespace mirelo
