#include "share_token.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace mirelo {
namespace {

TEST(ShareToken, FreshTokensAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = newShareToken();
    ASSERT_TRUE(validShareToken(token)) << token;
    ASSERT_TRUE(seen.insert(token).second) << token;
  }
  // Every character of the alphabet turns up, and the last one only carries its three bits.
  std::set<char> used, last;
  for (const auto& token : seen) {
    used.insert(token.begin(), token.end() - 1);
    last.insert(token.back());
  }
  EXPECT_EQ(used.size(), 32u);
  EXPECT_EQ(last.size(), 8u);
}

TEST(ShareToken, RefusesWhatNoTokenLooksLike) {
  const std::string good = "abcdefghijklmnopqrstuvwxy4";
  ASSERT_TRUE(validShareToken(good));
  for (const std::string& bad : std::vector<std::string>{
           std::string(), good.substr(1), good + "a", "Abcdefghijklmnopqrstuvwxy4",  // uppercase
           "abcdefghijklmnopqrstuvwx14",                                              // 1 is no digit of it
           "abcdefghijklmnopqrstuvwx84", "abcdefghijklmnopqrstuvwxy=",               // 8, padding
           "abcdefghijklmnopqrstuvwxyb",                                              // stray low bits
           "abcdefghijklm/opqrstuvwxy4", "abcdefghijklmnopqrstuvwxy4\n", std::string(26, '\0')})
    EXPECT_FALSE(validShareToken(bad)) << bad;
}

}  // namespace
}  // namespace mirelo
