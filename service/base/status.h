// The one error type of the service: a Status is success or the text that explains a failure,
// and ErrorOr<T> is a value or that Status. Texts are what the operator or the log reads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mirelo {

// Error text of a failed operation, or empty for success.
struct [[nodiscard]] Status {
  std::string error;
  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
  static Status Ok() { return {}; }
  static Status Error(std::string message) { return {std::move(message)}; }
};

// A value, or the Status that says why there is none. Never holds an ok Status.
template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : value_(std::move(value)) {}
  ErrorOr(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = Status::Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The failure; Ok when there is a value.
  const Status& status() const { return status_; }
  const std::string& error() const { return status_.error; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace mirelo
