/*
 * Pins down the PIN rules from outside: a stored hash names its scheme, carries a fresh salt and
 * matches just the PIN it was made from, a valid PIN is 4 to 12 digits, and five wrong answers in
 * a row lock for 60 seconds. The lock is told the time with each call, so the steps cover minutes
 * without waiting.
 */
#include "pin.h"

#include <gtest/gtest.h>

namespace mirelo::desktop {
namespace {

TEST(Pin, HashedWithASaltAndReadBack) {
  const std::string stored = Pin::hash("2468");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$210000$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("2468"), std::string::npos);
  EXPECT_NE(Pin::hash("2468"), stored) << "a fresh salt each time";
  struct Case {
    std::string pin, stored;
    bool matches;
  } cases[] = {
      {"2468", stored, true},
      {"2469", stored, false},
      {"", stored, false},
      {"2468", "", false},
      {"2468", "pbkdf2-sha256$210000$zz$00", false},
      {"2468", "md5$1$00$00", false},
      {"2468", stored.substr(0, stored.size() - 2), false},
  };
  // Malformed stored text, such as an empty, cut short or md5 value, must give a plain false.
  for (const auto& c : cases) EXPECT_EQ(Pin::matches(c.pin, c.stored), c.matches) << c.pin << " / " << c.stored;
}

TEST(Pin, FourToTwelveDigits) {
  for (const char* pin : {"1234", "000000000000"}) EXPECT_TRUE(Pin::valid(pin)) << pin;
  for (const char* pin : {"", "123", "1234567890123", "12a4", "12 34"}) EXPECT_FALSE(Pin::valid(pin)) << pin;
}

TEST(PinLock, FiveWrongInARowLockForAMinute) {
  enum Answer { Wrong, Right };
  struct Step {
    double at;
    Answer answer;
    bool lockedAfter;
  } steps[] = {
      {0, Wrong, false}, {1, Wrong, false}, {2, Wrong, false}, {3, Wrong, false},
      {4, Right, false},  // a right answer starts the count anew
      {5, Wrong, false}, {6, Wrong, false}, {7, Wrong, false}, {8, Wrong, false},
      {9, Wrong, true},   // the fifth in a row
      {30, Wrong, true},  // asked while locked: still locked, the minute not lengthened
      {68.9, Wrong, true},
      {69, Wrong, false},  // the minute is over; this is the first of a new count
      {70, Wrong, false}, {71, Wrong, false}, {72, Wrong, false},
      {73, Wrong, true},
  };
  PinLock lock;
  for (const auto& step : steps) {
    if (step.answer == Right) {
      lock.right();
    } else {
      lock.wrong(step.at);
    }
    EXPECT_EQ(lock.locked(step.at), step.lockedAfter) << "at " << step.at;
  }
  // The second count's fifth wrong answer came at 73, so the lock runs to 73 + 60 = 133, and 133
  // itself is already open.
  EXPECT_TRUE(lock.locked(132.9));
  EXPECT_FALSE(lock.locked(133));
}

}  // namespace
}  // namespace mirelo::desktop
