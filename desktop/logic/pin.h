// The operator's PIN, which guards leaving a kiosk and its operator controls: kept as a salted,
// slow hash (PBKDF2-HMAC-SHA256), and a lock that shuts the question for a minute after five
// wrong answers in a row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirelo::desktop {

inline constexpr const char* kAskPin = "请输入管理员 PIN";
inline constexpr const char* kSetPin = "设置管理员 PIN";
inline constexpr const char* kWrongPin = "PIN 错误";
inline constexpr const char* kPinLocked = "已锁定，请一分钟后再试";
inline constexpr const char* kBadPin = "PIN 须为 4 到 12 位数字";

struct Pin {
  static constexpr int kIterations = 210000;

  // Whether `pin` may be a PIN: 4 to 12 digits.
  static bool valid(std::string_view pin);
  // "pbkdf2-sha256$<iterations>$<salt>$<hash>", salt and hash in hex, with a fresh random salt.
  static std::string hash(std::string_view pin);
  // Whether `pin` matches `stored` (a `hash`); false for anything unreadable.
  static bool matches(std::string_view pin, std::string_view stored);
};

// Five wrong PINs in a row lock the question for a minute; a right one starts the count anew.
class PinLock {
 public:
  static constexpr int kTries = 5;
  static constexpr double kLockSeconds = 60;

  // Whether the question is locked at `now` (seconds of a monotonic clock).
  bool locked(double now) const { return lockedUntil_ && now < *lockedUntil_; }
  // A wrong answer at `now`; true when it locked the question.
  bool wrong(double now);
  void right();

 private:
  int wrong_ = 0;
  std::optional<double> lockedUntil_;
};

}  // namespace mirelo::desktop
