// Identifiers: the rule every identifier that reaches a file name passes (the media names of
// media.h are built on it), and fresh random ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelo {

// ^[a-zA-Z0-9_-]{1,80}$
bool validID(std::string_view id);
// Fills `buffer` from the system's cryptographic random source.
void randomBytes(void* buffer, std::size_t size);
// 32 lowercase hexadecimal digits from the system's cryptographic random source.
std::string randID();
// Lowercase hexadecimal of the SHA-256 digest of `bytes`, of its first `keepBytes` bytes.
std::string sha256Hex(std::string_view bytes, std::size_t keepBytes = 32);

}  // namespace mirelo
