// photo-store.conf read as systemd reads the same file as an EnvironmentFile, so one file serves
// the packaged unit and the program alike.
#include "photo_store.h"

#include <gtest/gtest.h>

#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;

TEST(PhotoStoreConf, ReadAsSystemdReadsIt) {
  const struct {
    const char* secretLine;
    std::string secret;  // empty: the file is refused
  } cases[] = {
      {"MIRELO_S3_SECRET_KEY=plain", "plain"},
      {"MIRELO_S3_SECRET_KEY = spaced out  ", "spaced out"},
      {"MIRELO_S3_SECRET_KEY='a \"b\" \\n'", "a \"b\" \\n"},
      {"MIRELO_S3_SECRET_KEY=\"a \\\"b\\\" \\\\ \\$x \\q\"", "a \"b\" \\ $x \\q"},
      {"MIRELO_S3_SECRET_KEY=\"two \\\nlines\"", "two lines"},
      {"MIRELO_S3_SECRET_KEY=ab\\ c\\\\", "ab c\\"},
      {"MIRELO_S3_SECRET_KEY=x'y'", "x'y'"},
      {"MIRELO_S3_SECRET_KEY=#not a comment", "#not a comment"},
      {"MIRELO_S3_SECRET_KEY=\"open", ""},
      {"MIRELO_S3_SECRET_KEY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secretLine);
    TempDir dir;
    const auto file = dir / "photo-store.conf";
    writeText(file, std::string("MIRELO_PHOTO_STORE=s3\n  # the hall's bucket\n\nMIRELO_S3_ENDPOINT=https://s3.example\n"
                                "MIRELO_S3_BUCKET=\"photos\"\nMIRELO_S3_ACCESS_KEY='key'\n") +
                        c.secretLine + "\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto config = photoStoreConfig([](const char*) { return std::string(); }, file.string());
    if (c.secret.empty()) {
      EXPECT_FALSE(config.ok());
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->settings.secretKey, c.secret);
    EXPECT_EQ(config->settings.bucket, "photos");
    EXPECT_EQ(config->settings.accessKey, "key");
  }
}

}  // namespace
}  // namespace mirelo
