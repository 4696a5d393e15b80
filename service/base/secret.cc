#include "secret.h"

#include <openssl/crypto.h>

namespace mirelo {

namespace {

void wipeStrings(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) wipeStrings(entry.value());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) wipeStrings(element);
  }
}

}  // namespace

void Secret::wipe() {
  // The whole buffer: a text that shrank leaves its old bytes behind the new end.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

SecretValue::~SecretValue() { wipeStrings(value); }

}  // namespace mirelo
