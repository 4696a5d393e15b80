/*
 * The share link rule is tested directly, then through DeviceActions with a fake host and
 * in-memory settings. QR codes are checked twice: an external reader must decode them to the same
 * link, and their pixels must show the right scale and margins. The copy action is judged by what
 * lands on the fake clipboard.
 */
#include "share.h"

#include "base64.h"
#include "photo_export.h"
#include "printing.h"
#include "testing/device_host.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;
using testkit::call;
using testkit::MemorySettings;
using testkit::TestHost;

constexpr const char* kHost = "workbench.norvane.example";
const std::string kShare = "https://workbench.norvane.example/mirelo-client/cloud/s/";

// Tokens of 28 and 65 characters are the accepted limits, 27 and 66 the nearest refused lengths.
// The rows with "." and "~" still have 28 characters, so only the character set can refuse them.
TEST(ShareLink, AddressRule) {
  const std::string token28(28, 'a'), token65(65, 'Z');
  const struct {
    std::string url;
    bool valid;
  } cases[] = {
      {kShare + token28 + "/", true},
      {kShare + token65 + "/", true},
      {kShare + "Ab0_-" + std::string(23, 'x') + "/", true},
      {kShare + std::string(27, 'a') + "/", false},
      {kShare + std::string(66, 'a') + "/", false},
      {"http://workbench.norvane.example/mirelo-client/cloud/s/" + token28 + "/", false},
      {"https://workbench.norvane.example:443/mirelo-client/cloud/s/" + token28 + "/", false},
      {kShare + token28 + "/?utm=qr", false},
      {kShare + token28 + "/#top", false},
      {kShare + token28 + "/?", false},
      {kShare + std::string(27, 'a') + "./", false},
      {kShare + std::string(27, 'a') + "~/", false},
      {kShare + token28, false},
      {"https://other.example/mirelo-client/cloud/s/" + token28 + "/", false},
      {"https://workbenchXnorvane.example/mirelo-client/cloud/s/" + token28 + "/", false},
      {"https://user:pw@workbench.norvane.example/mirelo-client/cloud/s/" + token28 + "/", false},
      {"https://workbench.norvane.example/mirelo-client/cloud/x/" + token28 + "/", false},
      {"HTTPS://workbench.norvane.example/mirelo-client/cloud/s/" + token28 + "/", false},
      {"/mirelo-client/cloud/s/" + token28 + "/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isShareAddress(c.url, kHost), c.valid) << c.url;
  // Ties the host used in these cases to the one built into the program.
  EXPECT_EQ(builtInWorkbenchHost(), kHost);
}

// Returns the reader's answer, or a text with its error, so that a failed decode shows up in the
// caller's comparison and the temporary file is still removed.
std::string decodeQR(const std::string& png) {
  const auto path = std::filesystem::temp_directory_path() / ("mirelo-qr-" + newUUID() + ".png");
  // The unnamed stream closes at the end of this statement, so the bytes are on file before the
  // reader opens it.
  std::ofstream(path, std::ios::binary) << png;
  std::string text;
  // The path reaches the script as $1, after "sh" as $0, so the shell does not parse it as code.
  try {
    // zbarimg complains on standard error when there is no system bus; only its answer counts.
    text = runTool("/bin/sh", {"-c", "exec /usr/bin/zbarimg --raw -q \"$1\" 2>/dev/null", "sh", path.string()});
  } catch (const ActionError& error) {
    text = std::string("zbarimg failed: ") + error.what();
  }
  std::filesystem::remove(path);
  return text;
}

TEST(ShareLink, QRCodesReadBackToTheLink) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings, {.workbenchHost = kHost});
  // The tokens have 28 and 6 + 59 = 65 characters, both ends of the allowed range.
  for (const std::string& url : {kShare + std::string(28, 'q') + "/", kShare + "Zz09_-" + std::string(59, 'k') + "/"}) {
    const Reply reply = call(actions, host, {{"action", "shareQRCode"}, {"url", url}});
    ASSERT_TRUE(reply.ok) << reply.error;
    std::string png;
    ASSERT_TRUE(decodeBase64(reply.result.at("png").as_string(), png));
    EXPECT_EQ(decodeQR(png), url);

    // The matrix header wraps the bytes of png without copying, so png has to stay alive and
    // unchanged while it is decoded.
    const cv::Mat image = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8U, png.data()), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.cols, image.rows);
    EXPECT_EQ(image.cols % 8, 0);
    // Versions have 17 + 4v modules; with 8 quiet modules the side is (25 + 4v) × 8.
    EXPECT_EQ((image.cols / 8 - 25) % 4, 0) << image.cols;
    const int side = image.cols;
    // Each band is 32 pixels deep, which is 4 modules of 8 pixels; a minimum of 255 means that no
    // pixel in it is darker than white.
    for (const cv::Rect border : {cv::Rect(0, 0, side, 32), cv::Rect(0, side - 32, side, 32), cv::Rect(0, 0, 32, side),
                                  cv::Rect(side - 32, 0, 32, side)}) {
      double low = 0;
      cv::minMaxLoc(image(border), &low);
      EXPECT_EQ(low, 255);
    }
    // The finder pattern's corner module starts right inside the quiet zone.
    EXPECT_EQ(image.at<unsigned char>(32, 32), 0);
    EXPECT_EQ(image.at<unsigned char>(31, 31), 255);
  }
}

TEST(ShareLink, ActionsRefuseOtherTextsAndCopyExactly) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings, {.workbenchHost = kHost});
  for (const char* action : {"shareQRCode", "copyShareURL"}) {
    // One token is too short, one value is not a string, and null stands for a message without the
    // field.
    for (const json::value& url : {json::value(kShare + "short/"), json::value(7), json::value(nullptr)}) {
      json::object message{{"action", action}};
      if (!url.is_null()) message["url"] = url;
      EXPECT_EQ(call(actions, host, message).error, "分享链接无效") << json::serialize(message);
    }
  }
  // Different text beforehand proves that the action replaced it.
  host.clipboard = "earlier";
  const std::string url = kShare + std::string(30, 'c') + "/";
  EXPECT_EQ(call(actions, host, {{"action", "copyShareURL"}, {"url", url}}).result, (json::object{{"ok", true}}));
  EXPECT_EQ(host.clipboard, url);
  // A clipboard that refuses the text yields a result with ok false, unlike an invalid link, which
  // yields an error.
  host.clipboardAccepts = false;
  EXPECT_EQ(call(actions, host, {{"action", "copyShareURL"}, {"url", url}}).result, (json::object{{"ok", false}}));
}

}  // namespace
}  // namespace mirelo::desktop
