// The one error type of the service: a Status is success or a failure of some kind with the text
// that explains it, and ErrorOr<T> is a value or that Status. Callers branch on the kind; the
// operator or the log reads the text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mirelo {

enum class StatusCode {
  Ok,
  // A failure of no more particular kind.
  Failed,
  // What was asked for is not there.
  NotFound,
  // The caller's input breaks a rule.
  InvalidArgument,
  // The input contradicts what is already stored.
  Conflict,
  // There is no sign-in, or it no longer holds.
  Unauthenticated,
  // Another program or machine could not be reached or did not answer usefully; may work later.
  Unavailable,
  // Another machine answered with a refusal; `answer` holds its status.
  Refused,
  // Reading or writing a file failed.
  IOError,
};

struct [[nodiscard]] Status {
  StatusCode code = StatusCode::Ok;
  // Empty for success.
  std::string error;
  // Refused: the status the other side answered with.
  long answer = 0;

  bool ok() const { return code == StatusCode::Ok; }
  explicit operator bool() const { return ok(); }

  static Status Ok() { return {}; }
  static Status Error(std::string message) { return {StatusCode::Failed, std::move(message)}; }
  static Status NotFound(std::string message) { return {StatusCode::NotFound, std::move(message)}; }
  static Status InvalidArgument(std::string message) { return {StatusCode::InvalidArgument, std::move(message)}; }
  static Status Conflict(std::string message) { return {StatusCode::Conflict, std::move(message)}; }
  static Status Unauthenticated(std::string message) { return {StatusCode::Unauthenticated, std::move(message)}; }
  static Status Unavailable(std::string message) { return {StatusCode::Unavailable, std::move(message)}; }
  static Status Refused(long answer, std::string message) { return {StatusCode::Refused, std::move(message), answer}; }
  static Status IOError(std::string message) { return {StatusCode::IOError, std::move(message)}; }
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
  StatusCode code() const { return status_.code; }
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
