// Texts that must not outlive their use: passwords and the request bodies that carry them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace mirelo {

// A text whose memory is overwritten when it goes away or is wiped. It is filled through text();
// reserve room first where the final size is known, so that no grown-out-of copy is left behind.
class Secret {
 public:
  Secret() = default;
  ~Secret() { wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string& text() { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Overwrites the text and leaves it empty.
  void wipe();

 private:
  std::string text_;
};

// A JSON value parsed from a body that held a secret: every text in it is overwritten when it goes
// away.
class SecretValue {
 public:
  SecretValue() = default;
  ~SecretValue();
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;

  boost::json::value value;
};

}  // namespace mirelo
