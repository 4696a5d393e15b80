// The booth's own share page on a second address, against the real booth program: only a guest's
// link, its media and the phones' probes answer there; every other path is refused, and the
// loopback service stays as closed as it was.
#include "local_share.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "app.h"
#include "share_token.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
namespace json = boost::json;

// Another loopback address stands for the booth's hotspot address.
constexpr const char* kGuestSide = "127.0.0.2";

// One raw exchange with the guests' side, sent byte for byte as given.
HttpReply guestExchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kGuestSide, &address.sin_addr);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  HttpReply reply = parseReply(raw);
  reply.raw = raw;
  return reply;
}

HttpReply guestGet(int port, const std::string& target, const std::string& extra = "") {
  return guestExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + kGuestSide + "\r\n" + extra + "Connection: close\r\n\r\n");
}

class LocalShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = Program::service(MIRELO_SERVICE_BIN);
    booth_ = std::make_unique<Program>(std::move(options));
    ASSERT_EQ(booth_->get("/api/ready").status, 204) << booth_->log();
    port_ = freePort();
  }
  HttpReply turnOn(const std::string& address, int port) {
    return booth_->post("/api/share/local", json::serialize(json::object{
        {"enabled", true}, {"address", address}, {"port", port}, {"ssid", "Mirelo 展位"}, {"password", "pa;ss:1"}}));
  }
  std::unique_ptr<Program> booth_;
  int port_ = 0;
};

TEST_F(LocalShareTest, OnlyTheGuestsLinkAndTheProbesAnswerThere) {
  // Off by default; an address that is not this machine's, every address or loopback's own is refused.
  EXPECT_EQ(json::parse(booth_->get("/api/share/local").body).at("running"), false);
  EXPECT_NE(guestGet(port_, "/generate_204").status, 204);
  for (const std::string address : {"0.0.0.0", "127.0.0.1", "203.0.113.1", "10.0.0", "localhost"})
    EXPECT_EQ(turnOn(address, port_).status, 400) << address;
  const auto on = turnOn(kGuestSide, port_);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body).at("running"), true);
  EXPECT_EQ(json::parse(on.body).as_object().contains("password"), false);

  // Unlinked, the photo's link names the booth, with the code that joins its network.
  const auto reserved = json::parse(booth_->post("/api/share/reserve", R"({"event":""})").body).as_object();
  const std::string token(reserved.at("token").as_string());
  EXPECT_EQ(reserved.at("url"), ("http://127.0.0.2:" + std::to_string(port_) + "/s/" + token).c_str());
  EXPECT_EQ(reserved.at("wifi"), "WIFI:T:WPA;S:Mirelo 展位;P:pa\\;ss\\:1;;");
  EXPECT_NE(guestGet(port_, "/s/" + token).body.find("照片正在上传，请稍候"), std::string::npos);

  const std::string photo = encodeJpeg(photoLikeImage(320, 240), 85);
  const auto saved = booth_->post("/api/history/save?capture=0123456789abcdef0123456789abcdef&share=" + token, photo);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto page = guestGet(port_, "/s/" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-media=\"/s/" + token + "/photo\""), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("0123456789abcdef"), std::string::npos) << "the page names no file";
  EXPECT_EQ(guestGet(port_, "/s/" + token + "/photo").body, photo);
  const auto part = guestGet(port_, "/s/" + token + "/photo", "Range: bytes=-100\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, photo.substr(photo.size() - 100));
  EXPECT_NE(guestGet(port_, "/s/" + newShareToken()).body.find("链接已失效"), std::string::npos);

  // The phones' probes: a network that lets them out, so the link opens in the real browser.
  EXPECT_EQ(guestGet(port_, "/generate_204").status, 204);
  const auto apple = guestGet(port_, "/hotspot-detect.html");
  EXPECT_EQ(apple.status, 200);
  EXPECT_NE(apple.body.find("Success"), std::string::npos);

  // Every route of the service, with any method, is refused there, even with the page's headers.
  const std::string pageHeaders = "Origin: " + booth_->origin() + "\r\nX-Mirelo-Token: " + booth_->token() + "\r\n";
  for (const auto& route : App::routes()) {
    if (std::string_view(route.path).starts_with("/s/")) continue;
    for (const std::string method : {"GET", "POST"}) {
      const std::string target(route.path);
      const auto reply = guestExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: " + booth_->host() + "\r\n" +
                                                  pageHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(reply.status, 404) << method << " " << target << "\n" << reply.raw;
    }
  }
  const std::string hostile[] = {
      "/s/" + token + "/../../api/state", "/s/" + token + "/%2e%2e/%2e%2e/api/history", "/s/%2e%2e/api/state",
      "/s/" + token + "/photo/../../api/state", "/s/" + token + "/0123456789abcdef0123456789abcdef.jpg",
      "/s/" + token + "/photo/x", "/s/" + token + "/../../history/0123456789abcdef0123456789abcdef.jpg",
      "/S/" + token, "//s/" + token, "/s//" + token, "/assets/camera.js", "/api/history/image/0123456789abcdef0123456789abcdef.jpg",
      "/camera", "/", "http://" + booth_->host() + "/api/state", "http://127.0.0.2/s/" + token, "*",
      "/s/" + token + "%00", "/s/" + token + "/photo%00.jpg", "/generate_204/../api/state",
  };
  for (const auto& target : hostile) {
    const auto reply = guestGet(port_, target);
    // Refused, or at most the page of a link that leads nowhere.
    const bool gone = reply.status == 200 && reply.body.find("链接已失效") != std::string::npos;
    EXPECT_TRUE(reply.status == 404 || reply.status == 400 || reply.status == 0 || gone) << target << "\n" << reply.raw;
    EXPECT_EQ(reply.body.find(photo.substr(0, 64)), std::string::npos) << target;
    EXPECT_EQ(reply.body.find(booth_->token()), std::string::npos) << target;
  }
  EXPECT_EQ(guestExchange(port_, "POST /s/" + token + " HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").status, 404);

  // The loopback service is as it was: no share page there, and no other Host.
  EXPECT_EQ(booth_->get("/s/" + token).status, 404);
  EXPECT_EQ(booth_->requestAsGiven("GET", "/api/state", "", {{"Host", std::string(kGuestSide) + ":" + std::to_string(port_)}}, false).status, 403);

  // Turned off, the address answers nothing.
  ASSERT_EQ(booth_->post("/api/share/local", R"({"enabled":false})").status, 200);
  EXPECT_EQ(guestGet(port_, "/generate_204").status, 0);
}

}  // namespace
}  // namespace mirelo
