// Guests' share links end to end: a real backend and booth on loopback, a token known before its
// photo, the photo after the booth's sync, and every token that leads nowhere answered alike.
#include "shares.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>

#include "share_token.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
namespace json = boost::json;

std::string field(const HttpReply& reply, const char* name) {
  return std::string(json::parse(reply.body).at(name).as_string());
}

// The page without what changes with every answer, so that two answers compare.
std::string steady(const std::string& page) {
  return std::regex_replace(page, std::regex("[0-9a-f]{32}"), "nonce");
}

class ShareLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<Program> start(const char* binary, const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    auto options = Program::service(binary);
    options.dataDir = dir.string();
    auto service = std::make_unique<Program>(std::move(options));
    if (service->get("/api/ready").status != 204) throw std::runtime_error("service did not start: " + service->log());
    return service;
  }
  // A guest: no page headers, and the address the front would name.
  static HttpReply guest(const Program& backend, const std::string& target, Headers headers = {}) {
    headers.push_back({"X-Real-IP", "198.51.100.7"});
    return backend.requestAsGiven("GET", target, "", headers);
  }

  TempDir root_;
};

TEST_F(ShareLinkTest, ATokenKnownBeforeItsPhotoLeadsToThePhotoOnceItLands) {
  auto backend = start(MIRELO_BACKEND_BIN, "backend");
  const auto published = backend->post("/api/publish", R"({"name":"婚礼 <A&B>"})");
  ASSERT_EQ(published.status, 200) << published.body;
  const std::string event = field(published, "id");
  ASSERT_EQ(backend->post("/api/publish", R"({"name":"另一场"})").status, 200);

  auto booth = start(MIRELO_SERVICE_BIN, "booth");
  const auto synced = booth->post("/api/sync", json::serialize(json::object{{"server", backend->origin()}, {"token", backend->token()}}));
  ASSERT_EQ(synced.status, 200) << synced.body;
  // Each event's batch came with the sync, and the backend knows what it issued.
  const auto pool = json::parse(readText(booth->path("share-tokens.json"))).as_object();
  EXPECT_EQ(pool.at("version"), 1);
  ASSERT_EQ(pool.at("events").as_array().size(), 2u);
  for (const auto& entry : pool.at("events").as_array())
    EXPECT_EQ(entry.at("tokens").as_array().size(), static_cast<std::size_t>(kShareBatch));
  const auto ledger = json::parse(readText(backend->path("shares.json"))).as_object();
  EXPECT_EQ(ledger.at("version"), 1);
  EXPECT_EQ(ledger.at("tokens").as_array().size(), 2u * kShareBatch);

  // The page reserves the token as the group starts; its link names the backend at once.
  const auto reserved = booth->post("/api/share/reserve", json::serialize(json::object{{"event", event}}));
  ASSERT_EQ(reserved.status, 200) << reserved.body;
  const std::string token = field(reserved, "token");
  ASSERT_TRUE(validShareToken(token)) << token;
  EXPECT_EQ(field(reserved, "url"), backend->origin() + "/s/" + token);
  const auto other = field(booth->post("/api/share/reserve", json::serialize(json::object{{"event", event}})), "token");
  EXPECT_NE(other, token);

  auto page = guest(*backend, "/s/" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("照片正在上传，请稍候"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos);
  EXPECT_EQ(guest(*backend, "/s/" + token + "/photo").status, 404);

  // Saved with its token, the photo keeps it beside itself and waits in the outbox with it.
  const std::string photo = encodeJpeg(photoLikeImage(640, 480), 85);
  const auto saved = booth->post("/api/history/save?capture=0123456789abcdef0123456789abcdef&event=" + event + "&share=" + token, photo);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(readText(booth->path("history/" + field(saved, "id") + ".share")), token);
  // A save retried after a lost answer sends the photo once.
  ASSERT_EQ(booth->post("/api/history/save?capture=0123456789abcdef0123456789abcdef&event=" + event + "&share=" + token, photo).status, 200);
  EXPECT_EQ(json::parse(booth->get("/api/link").body).at("pending"), 1);
  // A token that is none never costs the photo.
  const auto plain = booth->post("/api/history/save?capture=fedcba9876543210fedcba9876543210&event=" + event + "&share=../x", photo);
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(fs::exists(booth->path("history/" + field(plain, "id") + ".share")));
  const auto resynced = booth->post("/api/sync", "{}");
  ASSERT_EQ(resynced.status, 200) << resynced.body;
  EXPECT_EQ(json::parse(resynced.body).at("uploaded"), 1);

  page = guest(*backend, "/s/" + token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("照片正在上传"), std::string::npos);
  EXPECT_NE(page.body.find("婚礼 &lt;A&amp;B&gt;"), std::string::npos) << "the event's name, escaped";
  EXPECT_NE(page.body.find("data-media=\"/s/" + token + "/photo\""), std::string::npos);
  // The page names no photo of the store and no other token.
  for (const auto& entry : fs::directory_iterator(backend->path("photos")))
    EXPECT_EQ(page.body.find(entry.path().filename().string()), std::string::npos);
  EXPECT_EQ(page.body.find(other), std::string::npos);

  const auto whole = guest(*backend, "/s/" + token + "/photo");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, photo) << "byte-identical";
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  const std::size_t size = photo.size();
  const struct Range {
    std::string asked;
    int status;
    std::string body;
  } ranges[] = {
      {"bytes=0-9", 206, photo.substr(0, 10)},
      {"bytes=100-1099", 206, photo.substr(100, 1000)},
      {"bytes=-50", 206, photo.substr(size - 50)},
      {"bytes=" + std::to_string(size - 5) + "-" + std::to_string(size + 100), 206, photo.substr(size - 5)},
      {"bytes=" + std::to_string(size) + "-", 416, ""},
  };
  for (const auto& range : ranges) {
    const auto part = guest(*backend, "/s/" + token + "/photo", {{"Range", range.asked}});
    EXPECT_EQ(part.status, range.status) << range.asked;
    EXPECT_EQ(part.body, range.body) << range.asked;
  }

  // The views are counted per token; the admin page lists them.
  const auto shares = json::parse(backend->get("/api/shares?event=" + event).body).as_object();
  ASSERT_EQ(shares.at("shares").as_array().size(), 1u);
  EXPECT_EQ(shares.at("shares").at(0).at("token"), token.c_str());
  EXPECT_EQ(shares.at("shares").at(0).at("views"), 1);

  // The booth learns at its next sync that the photo went up and how often its page was opened.
  const std::string id = field(saved, "id");
  auto state = json::parse(booth->get("/api/share/state?photo=" + id).body).as_object();
  EXPECT_EQ(state.at("token"), token.c_str());
  EXPECT_EQ(state.at("url"), (backend->origin() + "/s/" + token).c_str());
  EXPECT_EQ(state.at("uploaded"), true);
  EXPECT_EQ(state.at("views"), 0);
  ASSERT_EQ(booth->post("/api/sync", "{}").status, 200);
  state = json::parse(booth->get("/api/share/state?photo=" + id).body).as_object();
  EXPECT_EQ(state.at("views"), 1);
  EXPECT_EQ(json::parse(booth->get("/api/share/state?photo=ffffffffffffffffffffffffffffffff.jpg").body).at("token"), "");
  EXPECT_EQ(booth->get("/api/share/state?photo=../state.json").status, 404);

  // Unknown, malformed and revoked tokens, and those of a revoked event, all get one page.
  const std::string gone = steady(guest(*backend, "/s/" + newShareToken()).body);
  EXPECT_NE(gone.find("链接已失效"), std::string::npos);
  ASSERT_EQ(backend->post("/api/shares/revoke", json::serialize(json::object{{"token", token}})).status, 200);
  for (const std::string& target : std::vector<std::string>{"/s/" + token, "/s/abc", "/s/" + token.substr(0, 25) + "A", "/s/"})
    EXPECT_EQ(steady(guest(*backend, target).body), gone) << target;
  EXPECT_EQ(guest(*backend, "/s/" + token + "/photo").status, 404);
  ASSERT_EQ(backend->post("/api/shares/rules", json::serialize(json::object{{"event", event}, {"days", 30}, {"revoked", true}})).status, 200);
  EXPECT_EQ(steady(guest(*backend, "/s/" + other).body), gone);
}

TEST_F(ShareLinkTest, GuessedTokensReachNothingAndAreBounded) {
  auto backend = start(MIRELO_BACKEND_BIN, "backend");
  int refused = 0;
  for (int i = 0; i < kSharePageRequestsPerMinute + 20; ++i) {
    const auto reply = backend->requestAsGiven("GET", "/s/" + newShareToken(), "", {{"X-Real-IP", "203.0.113.9"}});
    if (reply.status == 429) {
      ++refused;
      continue;
    }
    ASSERT_EQ(reply.status, 200);
    ASSERT_NE(reply.body.find("链接已失效"), std::string::npos);
  }
  // The bound is per address (a minute's window may turn over in between, so at least most).
  EXPECT_GE(refused, 1);
  EXPECT_EQ(backend->requestAsGiven("GET", "/s/" + newShareToken(), "", {{"X-Real-IP", "203.0.113.10"}}).status, 200);
  // Nothing lists the shares to a guest.
  EXPECT_EQ(backend->requestAsGiven("GET", "/s/", "", {{"X-Real-IP", "203.0.113.10"}}).body.find("/photo\""),
            std::string::npos);
}

TEST(ShareLedger, LinksExpireAfterTheirEventsDaysAndKeepTheirState) {
  TempDir dir;
  std::int64_t now = 1'700'000'000;
  const std::string file = (fs::path(dir.path()) / "shares.json").string();
  {
    FileShareLedger ledger(file, [&] { return now; });
    const auto issued = ledger.issue("e1", 3);
    ASSERT_TRUE(issued.ok());
    ASSERT_EQ(issued->size(), 3u);
    const std::string& token = (*issued)[0];
    EXPECT_EQ(ledger.open(token, true).kind, ShareLookup::Kind::Waiting);
    // A token of another event, or one naming another photo already, opens nothing new.
    EXPECT_FALSE(ledger.land(token, "e2", "e2_a.jpg").ok());
    ASSERT_TRUE(ledger.land(token, "e1", "e1_a.jpg").ok());
    EXPECT_FALSE(ledger.land(token, "e1", "e1_b.jpg").ok());
    EXPECT_TRUE(ledger.land(token, "e1", "e1_a.jpg").ok()) << "the same upload again";
    // A booth's own token, made while it had no backend, lands as it comes.
    const std::string own = newShareToken();
    ASSERT_TRUE(ledger.land(own, "e1", "e1_c.jpg").ok());
    EXPECT_EQ(ledger.open(own, false).record.photo, "e1_c.jpg");
    ASSERT_TRUE(ledger.setEventRules({.event = "e1", .days = 2}).ok());
    now += 2 * 86400 - 1;
    EXPECT_EQ(ledger.open(token, true).kind, ShareLookup::Kind::Ready);
  }
  FileShareLedger reread(file, [&] { return now; });
  EXPECT_EQ(reread.landed("e1").size(), 2u);
  EXPECT_EQ(reread.rules("e1").days, 2);
  now += 1;
  for (const auto& record : reread.landed("e1")) EXPECT_EQ(reread.open(record.token, true).kind, ShareLookup::Kind::Gone);
}

}  // namespace
}  // namespace mirelo
