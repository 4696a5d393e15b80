// Small text routines shared by the parsers and the routes. ASCII only: header names, JSON keys
// and file name endings are compared as the protocols define them, never by locale.
#pragma once

#include <string>
#include <string_view>

namespace mirelo {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z turned into a-z; every other byte as it is.
inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

// Whether the texts are equal when A-Z and a-z count as the same.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace mirelo
