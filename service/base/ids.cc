/*
 * Identifiers are checked against a fixed ASCII alphabet, drawn at random or derived by hashing.
 * Random ones take their bytes from the kernel. Both they and digests are written as two hex
 * digits a byte, high half first, so a random identifier also passes the check.
 */
#include "ids.h"

#include <sys/random.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace mirelo {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void randomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      // A signal interrupted the call before any byte was written, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      // The kernel's random source does not fail on a working system; carrying on without it
      // would hand out guessable tokens.
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked; the loop fetches the rest.
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string randID() {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[bytes[i] >> 4];
    id[2 * i + 1] = hex[bytes[i] & 15];
  }
  return id;
}

std::string sha256Hex(std::string_view bytes, std::size_t keepBytes) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  // keepBytes of 8 gives 16 digits; anything above 32 stops at the digest's end.
  for (std::size_t i = 0; i < std::min<std::size_t>(keepBytes, size); ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace mirelo
