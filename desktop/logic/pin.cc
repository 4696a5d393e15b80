/*
 * Turns a PIN into a text record, checks a PIN against such a record, and counts wrong answers
 * towards a timed lock. Both hash and matches go through derive, and matches takes the salt and
 * the iteration count from the record, so records written with another count still match. PinLock
 * is not called from here: reporting each outcome to it is up to the caller.
 */
#include "pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace mirelo::desktop {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string hex(const unsigned char* bytes, size_t size) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Reads just what hex writes: "0a" gives one byte, 10, while "0A" or an odd length gives nullopt.
// Empty text gives an empty list, which matches refuses separately for the salt.
std::optional<std::vector<unsigned char>> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else return std::nullopt;
    }
    bytes.push_back(static_cast<unsigned char>(value));
  }
  return bytes;
}

std::vector<unsigned char> derive(std::string_view pin, const std::vector<unsigned char>& salt, int iterations) {
  std::vector<unsigned char> out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

}  // namespace

bool Pin::valid(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 12 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Pin::hash(std::string_view pin) {
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random bytes");
  const auto derived = derive(pin, salt, kIterations);
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + hex(salt.data(), salt.size()) + "$" +
         hex(derived.data(), derived.size());
}

bool Pin::matches(std::string_view pin, std::string_view stored) {
  std::vector<std::string_view> parts;
  // Empty fields are kept, so a trailing "$" makes a fifth part and the record is refused.
  for (size_t start = 0;;) {
    const size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  for (char c : parts[1]) {
    // The bound is tested before the digit is added: 10000000 can still grow to 100000009, which
    // fits an int, and the next digit is refused.
    if (c < '0' || c > '9' || iterations > 10'000'000) return false;
    iterations = iterations * 10 + (c - '0');
  }
  const auto salt = unhex(parts[2]);
  const auto expected = unhex(parts[3]);
  if (iterations < 1 || !salt || salt->empty() || !expected || expected->size() != kHashBytes) return false;
  const auto derived = derive(pin, *salt, iterations);
  // Takes the same time wherever the bytes differ. It reads kHashBytes from both sides, which the
  // size check above guarantees.
  return CRYPTO_memcmp(derived.data(), expected->data(), kHashBytes) == 0;
}

bool PinLock::wrong(double now) {
  // An answer during the lock is not counted and does not extend it.
  if (locked(now)) return true;
  if (++wrong_ < kTries) return false;
  // The count restarts with the lock: a fifth wrong answer at 100 locks until 160, and from 160 on
  // five more are needed.
  wrong_ = 0;
  lockedUntil_ = now + kLockSeconds;
  return true;
}

void PinLock::right() {
  wrong_ = 0;
  lockedUntil_.reset();
}

}  // namespace mirelo::desktop
