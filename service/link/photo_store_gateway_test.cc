// The backend's photos in a real S3 gateway (a one-node Ceph cluster started once for this
// program by tests/s3/ceph-s3.sh): what booths upload lands whole under its name, a store that is
// down costs no photo, and a retry lands once.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <thread>
#include <random>
#include <sstream>

#include "http_client.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
namespace json = boost::json;

const std::string kLauncher = std::string(MIRELO_SOURCE_DIR) + "/tests/s3/ceph-s3.sh";

// The gateway of this program, or why there is none.
struct Gateway {
  std::string dir;
  std::map<std::string, std::string> env;  // MIRELO_S3_* as the launcher printed them
  std::string missing;

  void control(const std::string& command) const {
    if (run({"/bin/bash", kLauncher, command, dir}, fs::path(dir + ".log")) != 0)
      throw std::runtime_error(command + " failed: " + readText(dir + ".log"));
  }
};

Gateway* gateway = nullptr;

// A gateway command that undoes what a test did to the gateway: run by now(), or, whatever fails
// before, when the test ends, so that the next test finds the gateway as it was.
class Undo {
 public:
  explicit Undo(std::string command) : command_(std::move(command)) {}
  ~Undo() {
    if (done_) return;
    try {
      gateway->control(command_);
    } catch (...) {
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void now() {
    done_ = true;
    gateway->control(command_);
  }

 private:
  const std::string command_;
  bool done_ = false;
};

class GatewayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gateway = new Gateway;
    // A short folder: the daemons' sockets live in it.
    gateway->dir = temporaryDirectory("mirelo-s3-");
    fs::remove(gateway->dir);
    const fs::path output = gateway->dir + ".out";
    const int status = run({"/bin/bash", "-c", "exec bash \"$0\" start \"$1\" 2>\"$1.log\"", kLauncher, gateway->dir}, output);
    if (status != 0) {
      gateway->missing = (status == 2 ? "the Ceph packages are not installed: " : "the S3 gateway did not start: ") +
                         readText(gateway->dir + ".log");
      return;
    }
    std::istringstream lines(readText(output));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (line.starts_with("MIRELO_S3_") && equals != std::string::npos)
        gateway->env[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  void TearDown() override {
    if (gateway && gateway->missing.empty()) gateway->control("stop");
    if (gateway) {
      fs::remove(gateway->dir + ".out");
      fs::remove(gateway->dir + ".log");
    }
    delete gateway;
    gateway = nullptr;
  }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new GatewayEnvironment);

std::string jpeg(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  bytes.replace(0, 4, "\xFF\xD8\xFF\xE0");
  return bytes;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gateway->missing.empty()) {
      // A CI machine must have the gateway: there its absence is a failure, not a skip.
      if (std::getenv("CI")) FAIL() << gateway->missing;
      GTEST_SKIP() << gateway->missing;
    }
    bucket_ = "photos-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    ASSERT_EQ(s3("PUT", "/" + bucket_).status, 200);
  }

  // One signed request to the gateway, as the test's own client.
  HttpAnswer s3(const std::string& method, const std::string& target, std::string_view body = {}) {
    HttpClient client({.timeLimit = std::chrono::seconds(30),
                       .protocols = "http",
                       .awsSigV4 = "aws:amz:default:s3",
                       .awsAccessKey = gateway->env.at("MIRELO_S3_ACCESS_KEY"),
                       .awsSecretKey = gateway->env.at("MIRELO_S3_SECRET_KEY")});
    HttpRequest request{.method = method,
                        .url = gateway->env.at("MIRELO_S3_ENDPOINT") + target,
                        .headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"}};
    if (!body.empty()) request.body = {body};
    auto answer = client.perform(request);
    if (!answer) throw std::runtime_error(answer.error());
    return std::move(*answer);
  }

  // The names in the bucket.
  std::vector<std::string> objects() {
    const std::string listing = s3("GET", "/" + bucket_).body;
    std::vector<std::string> names;
    for (auto at = listing.find("<Key>"); at != std::string::npos; at = listing.find("<Key>", at + 1)) {
      const auto end = listing.find("</Key>", at);
      names.push_back(listing.substr(at + 5, end - at - 5));
    }
    return names;
  }

  std::unique_ptr<Program> start(bool backend, const std::string& name) {
    auto options = Program::service(backend ? MIRELO_BACKEND_BIN : MIRELO_SERVICE_BIN);
    options.dataDir = (fs::path(root_.path()) / name).string();
    fs::create_directories(options.dataDir);
    if (backend) {
      options.env = gateway->env;
      options.env["MIRELO_PHOTO_STORE"] = "s3";
      options.env["MIRELO_S3_BUCKET"] = bucket_;
    }
    return std::make_unique<Program>(std::move(options));
  }

  static HttpReply upload(Program& backend, const std::string& name, const std::string& body) {
    return backend.requestAsGiven("POST", "/api/upload/" + name, body, {{"Authorization", "Bearer " + backend.token()}});
  }

  static inline int counter_ = 0;
  std::string bucket_;
  TempDir root_;
};

TEST_F(GatewayTest, UploadsLandWholeUnderTheirNames) {
  auto backend = start(true, "backend");
  ASSERT_EQ(backend->post("/api/publish", R"({"id":"ev-1","name":"活动"})").status, 200);

  // An 8 MiB photo comes back byte for byte; the answer is the one the folder store gives.
  const std::string first = jpeg(8 * 1024 * 1024, 1);
  auto reply = upload(*backend, "ev-1_abc.jpg", first);
  ASSERT_EQ(reply.status, 200) << reply.body << backend->log();
  EXPECT_EQ(reply.body, "{\"id\":\"ev-1_abc.jpg\"}\n");
  auto stored = s3("GET", "/" + bucket_ + "/ev-1_abc.jpg");
  EXPECT_EQ(stored.status, 200);
  EXPECT_TRUE(stored.body == first) << "the stored photo differs (" << stored.body.size() << " bytes)";

  // The same name again replaces it: one object, the new bytes.
  const std::string second = jpeg(1000, 2);
  ASSERT_EQ(upload(*backend, "ev-1_abc.jpg", second).status, 200);
  EXPECT_TRUE(s3("GET", "/" + bucket_ + "/ev-1_abc.jpg").body == second);

  // The name rule holds as before: nothing else reaches the bucket.
  for (const char* name : {"ev-1_a_b.jpg", "ev-2_abc.jpg", "ev-1.jpg", "ev-1_abc.png", "ev-1_a.b.jpg"})
    EXPECT_EQ(upload(*backend, name, second).status, 400) << name;
  EXPECT_EQ(upload(*backend, "ev-1_png.jpg", "\x89PNG\r\n").status, 400);

  // A photo posted on the backend itself goes to the bucket too.
  reply = backend->post("/api/photo?event=ev-1", second);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string posted(json::parse(reply.body).at("id").as_string());
  auto names = objects();
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"ev-1_abc.jpg", posted};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::is_empty(backend->path("photos")));
  // The secret is never written to the log.
  EXPECT_EQ(backend->log().find(gateway->env.at("MIRELO_S3_SECRET_KEY")), std::string::npos);
}

TEST_F(GatewayTest, AStoreThatIsDownLosesNothing) {
  auto backend = start(true, "backend");
  auto booth = start(false, "booth");
  ASSERT_EQ(backend->post("/api/publish", R"({"id":"ev-1","name":"活动"})").status, 200);
  const auto link = json::serialize(json::object{{"server", backend->origin()}, {"token", backend->token()}});
  ASSERT_EQ(booth->post("/api/sync", link).status, 200);
  const std::string photo = jpeg(300 * 1024, 3);
  const auto taken = booth->post("/api/photo?event=ev-1", photo);
  ASSERT_EQ(taken.status, 200);
  const std::string name(json::parse(taken.body).at("id").as_string());

  gateway->control("stop-gateway");
  Undo restart("start-gateway");
  const auto refused = upload(*backend, "ev-1_direct.jpg", photo);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("照片存储暂不可用，请稍后重试"), std::string::npos) << refused.body;
  // The booth's sync goes through, its upload does not, and the photo stays in its outbox.
  auto synced = booth->post("/api/sync", "{}");
  EXPECT_EQ(synced.body, "{\"events\":1,\"uploaded\":0}\n");
  EXPECT_TRUE(fs::exists(booth->path("outbox/" + name)));

  restart.now();
  synced = booth->post("/api/sync", "{}");
  EXPECT_EQ(synced.body, "{\"events\":1,\"uploaded\":1}\n");
  EXPECT_FALSE(fs::exists(booth->path("outbox/" + name)));
  EXPECT_EQ(objects(), std::vector<std::string>{name});
  EXPECT_TRUE(s3("GET", "/" + bucket_ + "/" + name).body == photo);
  synced = booth->post("/api/sync", "{}");
  EXPECT_EQ(synced.body, "{\"events\":1,\"uploaded\":0}\n");
  EXPECT_EQ(objects(), std::vector<std::string>{name});
}

// A gateway that takes connections and answers nothing (its process stopped, as when its disks
// hang): the backend gives up inside the booth's own exchange and says so, the booth's sync stops
// at that answer, and the booth's pages answer meanwhile; nothing is lost or left behind.
TEST_F(GatewayTest, AHangingStoreHoldsNoOneUp) {
  auto backend = start(true, "backend");
  auto booth = start(false, "booth");
  ASSERT_EQ(backend->post("/api/publish", R"({"id":"ev-1","name":"活动"})").status, 200);
  const auto link = json::serialize(json::object{{"server", backend->origin()}, {"token", backend->token()}});
  ASSERT_EQ(booth->post("/api/sync", link).status, 200);
  std::map<std::string, std::string> taken;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string photo = jpeg(200 * 1024, 10 + i);
    const auto reply = booth->post("/api/photo?event=ev-1", photo);
    ASSERT_EQ(reply.status, 200) << reply.body;
    taken[std::string(json::parse(reply.body).at("id").as_string())] = photo;
  }
  // Seen by the booth only once its sync has stored the download and gone on to the uploads.
  ASSERT_EQ(backend->post("/api/publish", R"({"id":"ev-2","name":"第二场"})").status, 200);

  gateway->control("pause-gateway");
  Undo resume("resume-gateway");

  const auto refused = upload(*backend, "ev-1_direct.jpg", taken.begin()->second);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("照片存储暂不可用，请稍后重试"), std::string::npos) << refused.body;

  std::atomic<bool> syncDone = false;
  HttpReply synced;
  std::thread sync([&] {
    synced = booth->post("/api/sync", "{}");
    syncDone = true;
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{sync};
  // While the upload waits on the store, every page and route of the booth answers.
  EXPECT_TRUE(eventually([&] { return booth->get("/api/state").body.find("第二场") != std::string::npos; }, 60s));
  for (const char* target : {"/", "/camera?event=ev-1", "/api/state", "/api/preferences"})
    EXPECT_EQ(booth->get(target).status, 200) << target;
  EXPECT_FALSE(syncDone) << "the sync was over before the pages were asked";
  sync.join();

  // The booth heard the store's answer for its first photo and sent no more.
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, "{\"events\":2,\"uploaded\":0}\n");
  for (const auto& [name, photo] : taken) EXPECT_TRUE(fs::exists(booth->path("outbox/" + name))) << name;
  const auto log = backend->log();
  std::size_t given = 0;
  for (auto at = log.find("photo store: "); at != std::string::npos; at = log.find("photo store: ", at + 1)) ++given;
  EXPECT_EQ(given, 2u) << "the direct upload and the booth's first: " << log;

  resume.now();
  synced = booth->post("/api/sync", "{}");
  EXPECT_EQ(synced.body, "{\"events\":2,\"uploaded\":3}\n");
  for (const auto& [name, photo] : taken) {
    EXPECT_FALSE(fs::exists(booth->path("outbox/" + name))) << name;
    EXPECT_TRUE(s3("GET", "/" + bucket_ + "/" + name).body == photo) << name;
  }
  auto names = objects();
  std::erase(names, "ev-1_direct.jpg");  // the gateway may still have taken the refused one in
  EXPECT_EQ(names.size(), taken.size());
}

// The settings in photo-store.conf, quoted as an operator writes them for systemd, sign as the
// bare values do.
TEST_F(GatewayTest, QuotedSettingsSign) {
  TempDir data;
  std::string conf = "# the hall's bucket\nMIRELO_PHOTO_STORE=s3\nMIRELO_S3_BUCKET='" + bucket_ + "'\n";
  for (const auto& [name, value] : gateway->env) conf += name + "=\"" + value + "\"\n";
  writeText(data / "photo-store.conf", conf);
  fs::permissions(data / "photo-store.conf", fs::perms::owner_read | fs::perms::owner_write);
  Program backend(Program::service(MIRELO_BACKEND_BIN, data.path()));
  ASSERT_EQ(backend.post("/api/publish", R"({"id":"ev-1","name":"活动"})").status, 200);
  const std::string photo = jpeg(1000, 4);
  const auto reply = upload(backend, "ev-1_quoted.jpg", photo);
  EXPECT_EQ(reply.status, 200) << reply.body << backend.log();
  EXPECT_TRUE(s3("GET", "/" + bucket_ + "/ev-1_quoted.jpg").body == photo);
}

}  // namespace
}  // namespace mirelo

namespace mirelo {
namespace {

TEST_F(GatewayTest, AGuestsLinkLeadsToAShortLivedAddressOfThePhoto) {
  auto backend = start(true, "backend");
  ASSERT_EQ(backend->post("/api/publish", R"({"id":"ev-1","name":"活动"})").status, 200);
  const auto issued = backend->requestAsGiven("POST", "/api/share-tokens", R"({"event":"ev-1","count":1})",
                                              {{"Authorization", "Bearer " + backend->token()}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string token(json::parse(issued.body).at("tokens").at(0).as_string());
  const std::string photo = jpeg(300000, 3);
  ASSERT_EQ(backend->requestAsGiven("POST", "/api/upload/ev-1_shared.jpg", photo,
                                    {{"Authorization", "Bearer " + backend->token()}, {"X-Share-Token", token}}).status,
            200);

  const auto page = backend->requestAsGiven("GET", "/s/" + token, "", {});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/s/" + token + "/photo"), std::string::npos);
  const auto media = backend->requestAsGiven("GET", "/s/" + token + "/photo", "", {});
  ASSERT_EQ(media.status, 302) << media.raw;
  const std::string location = media.header("Location");
  EXPECT_TRUE(location.starts_with(gateway->env.at("MIRELO_S3_ENDPOINT") + "/" + bucket_ + "/ev-1_shared.jpg?"));
  EXPECT_NE(location.find("X-Amz-Expires=600"), std::string::npos);

  // The phone fetches it with nothing of its own: no key, no signature but the address's.
  HttpClient phone({.timeLimit = std::chrono::seconds(30), .protocols = "http"});
  auto fetched = phone.perform({.url = location});
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->status, 200) << fetched->body;
  EXPECT_TRUE(fetched->body == photo);
  // A changed address is refused by the gateway.
  std::string other = location;
  other.replace(other.find("ev-1_shared.jpg"), std::string_view("ev-1_shared.jpg").size(), "ev-1_other.jpg");
  auto forged = phone.perform({.url = other});
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(forged->status, 403);
}

}  // namespace
}  // namespace mirelo
