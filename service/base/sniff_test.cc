/*
 * Checks image sniffing and the Base64 functions against tables of inputs and expected results.
 * The loops use EXPECT macros, which record a failure and carry on, so one bad row does not hide
 * the rows after it. The failing input is printed with the message.
 */
#include "sniff.h"

#include <gtest/gtest.h>

#include "base64.h"

namespace mirelo {
namespace {

using namespace std::string_literals;

TEST(SniffImageType, RecognisesTheStandardSignaturesOnly) {
  // The s suffix keeps embedded zero bytes: built from a plain C string, "\x00\x00\x01\x00" would
  // end before its first byte and come out empty.
  const std::pair<std::string, std::string_view> cases[] = {
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"\xFF\xD8\x00"s, ""},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, ""},
      {"GIF87a"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF88a"s, ""},
      {"BM\x00\x00"s, "image/bmp"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x20\x30\x40WEBPVX"s, ""},
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, ""},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"\x00\x00\x03\x00"s, ""},
      {"  \xFF\xD8\xFF"s, ""},  // no white space is skipped before image signatures
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, ""},
      {"hello"s, ""},
      {""s, ""},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniffImageType(bytes), type) << ::testing::PrintToString(bytes);
}

TEST(Base64, DecodesStandardPaddedTextAndSkipsLineBreaks) {
  // "Zh==" carries the bits 011001 100001: the first eight give 0x66, "f", and the last four are
  // dropped.
  const std::pair<std::string_view, std::string> valid[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zg=\n=", "f"},
      {"+/+/", "\xfb\xff\xbf"s},
      {"Zh==", "f"},  // leftover bits are ignored
  };
  for (const auto& [text, bytes] : valid) {
    std::string out;
    EXPECT_TRUE(decodeBase64(text, out)) << text;
    EXPECT_EQ(out, bytes) << text;
  }
  const std::string_view invalid[] = {
      "Zg",        // padding missing
      "Zm8",       // padding missing
      "Z===",      // too much padding
      "=Zg=",      // padding first
      "Zg==Zg==",  // data after the padding
      "Zg==\nx",   // ditto, after a line break
      "Zm9v YmFy", // blank
      "Zm9v\tYmFy",
      "Zm9-",      // URL alphabet
      "Zm9_",
      "Zm9vY",     // incomplete group
      "Zg=a",
  };
  for (auto text : invalid) {
    std::string out;
    EXPECT_FALSE(decodeBase64(text, out)) << text;
  }
}

// Eight alphabet characters around a line break make two groups, hence 6 bytes, of which the head
// keeps the 4 asked for. Seven characters leave a group incomplete. ASSERT stops the test early
// because size and head mean nothing after a failed scan.
TEST(Base64, ScanGivesTheSizeAndFirstBytesWithoutDecodingAll) {
  std::size_t size = 0;
  std::string head;
  ASSERT_TRUE(scanBase64("Zm9v\nYmFy", size, head, 4));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(head, "foob");
  EXPECT_FALSE(scanBase64("Zm9vYmF", size, head, 4));
}

}  // namespace
}  // namespace mirelo
