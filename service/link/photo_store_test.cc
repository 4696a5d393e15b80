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

namespace mirelo {
namespace {

// The example of Amazon's own description of query-string authentication, byte for byte.
TEST(PresignedGet, SignsAsTheExampleOfSignatureV4) {
  const S3Settings settings{.region = "us-east-1", .accessKey = "AKIAIOSFODNN7EXAMPLE",
                            .secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const auto at = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  EXPECT_EQ(presignedGet("https", "examplebucket.s3.amazonaws.com", "/test.txt", settings, std::chrono::seconds(86400), at),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z"
            "&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  // Path-style, with the endpoint's port in the signed host.
  const S3Settings bucket{.endpoint = "http://127.0.0.1:7480", .bucket = "photos", .region = "default",
                          .accessKey = "a", .secretKey = "s"};
  EXPECT_TRUE(presignedPhotoGet(bucket, "e_1.jpg", std::chrono::seconds(600), at)
                  .starts_with("http://127.0.0.1:7480/photos/e_1.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                               "&X-Amz-Credential=a%2F20130524%2Fdefault%2Fs3%2Faws4_request"));
}

}  // namespace
}  // namespace mirelo
