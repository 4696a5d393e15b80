// The backend link end to end: real backend and client binaries on loopback, a real nginx
// front with a certificate made here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <boost/json.hpp>

#include "http_client.h"
#include "ids.h"
#include "link.h"
#include "testing/postgres_server.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
enum class Build { Client, Backend };
namespace json = boost::json;

const std::string kPrefix = "同步失败，已下载活动仍可使用：";
// Two different 1 × 1 PNG images.
const std::string kPngA =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const std::string kPngB =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

std::string jpeg(std::size_t size, char fill) {
  std::string bytes(size, fill);
  bytes.replace(0, 4, "\xFF\xD8\xFF\xE0");
  return bytes;
}

std::string errorOf(const HttpReply& reply) {
  boost::system::error_code ec;
  const auto parsed = json::parse(reply.body, ec);
  const auto* error = parsed.is_object() ? parsed.as_object().if_contains("error") : nullptr;
  return error && error->is_string() ? std::string(error->as_string()) : "(no error in " + reply.body + ")";
}

json::object stateFile(Program& service) {
  const std::string text = readText(fs::path(service.dataDir()) / "state.json");
  return text.empty() ? json::object{{"events", json::array{}}, {"config", json::object{{"server", ""}}}}
                      : json::parse(text).as_object();
}

std::string text(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : json::serialize(value); }

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// nginx with the shipped front configuration before a backend, over TLS with a certificate made
// here for 127.0.0.1; beside it two plain servers that misbehave as a backend might: one
// redirects everything to the backend, one answers with an HTML page.
class Front {
 public:
  // `backendPort`: the address the backend answers to; `nodes`: its nodes' upstream lines, when
  // they are several.
  Front(const fs::path& dir, int backendPort, const std::string& nodes = {}) : dir_(dir) {
    fs::create_directories(dir);
    // nginx's workers run as an unprivileged user.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const int made = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                          (dir / "key.pem").string(), "-out", certificate().string()},
                         dir / "openssl.log");
    if (made != 0) throw std::runtime_error("openssl: " + readText(dir / "openssl.log"));
    tlsPort_ = freePort();
    redirectPort_ = freePort();
    htmlPort_ = freePort();
    std::string site = readText(fs::path(MIRELO_SOURCE_DIR) / "tools/backend-front/mirelo-backend.conf.template");
    site = replaceAll(site, "@SERVER_NAME@", "127.0.0.1");
    site = replaceAll(site, "@PUBLIC_ORIGIN@", url());
    site = replaceAll(site, "@LISTEN@", "127.0.0.1:" + std::to_string(tlsPort_));
    site = replaceAll(site, "@CERTIFICATE@", certificate().string());
    site = replaceAll(site, "@CERTIFICATE_KEY@", (dir / "key.pem").string());
    site = replaceAll(site, "@BACKEND_NODES@", nodes.empty() ? "server 127.0.0.1:@BACKEND_PORT@;" : nodes);
    site = replaceAll(site, "@BACKEND_PORT@", std::to_string(backendPort));
    site = replaceAll(site, "@ADMIN_ALLOW@", "127.0.0.1");
    writeText(dir / "front.conf", site);
    const std::string d = dir.string();
    writeText(dir / "nginx.conf",
              "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
              "events { worker_connections 64; }\n"
              "http {\n  access_log off;\n"
              "  client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
              "  fastcgi_temp_path " + d + "/fastcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d + "/scgi;\n"
              "  include " + d + "/front.conf;\n"
              "  server { listen 127.0.0.1:" + std::to_string(redirectPort_) +
              "; location / { return 302 http://127.0.0.1:" + std::to_string(backendPort) + "$request_uri; } }\n"
              "  server { listen 127.0.0.1:" + std::to_string(htmlPort_) +
              "; location / { default_type text/html; return 200 \"<html>维护中</html>\"; } }\n"
              "}\n");
    nginx_ = std::make_unique<Program>(ProgramOptions{
        .command = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"},
        .log = (dir / "nginx.log").string()});
    const std::string probe = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!eventually([&] { return nginx_->exited() || parseReply(exchangeRaw(htmlPort_, probe)).status == 200; }, 20s) ||
        nginx_->exited())
      throw std::runtime_error("nginx did not start: " + readText(dir / "nginx.log") + readText(dir / "error.log"));
  }

  fs::path certificate() const { return dir_ / "cert.pem"; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }
  std::string redirecting() const { return "http://127.0.0.1:" + std::to_string(redirectPort_); }
  std::string html() const { return "http://127.0.0.1:" + std::to_string(htmlPort_); }

  // A request through the front with curl; returns the status code, the body into `body`.
  int curl(const std::vector<std::string>& arguments, const std::string& path, std::string* body = nullptr) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", (dir_ / "curl.body").string(), "-w", "%{http_code}",
                                  "--cacert", certificate().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(url() + path);
    fs::remove(dir_ / "curl.out");
    run(argv, dir_ / "curl.out");
    if (body) *body = readText(dir_ / "curl.body");
    return std::atoi(readText(dir_ / "curl.out").c_str());
  }

 private:
  fs::path dir_;
  int tlsPort_ = 0, redirectPort_ = 0, htmlPort_ = 0;
  std::unique_ptr<Program> nginx_;
};

class LinkTest : public ::testing::Test {
 protected:
  // A service with its own data directory under the test's folder, optionally from a state.json.
  std::unique_ptr<Program> start(Build build, const std::string& name, const std::string& state = {},
                                        std::map<std::string, std::string> env = {}) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    if (!state.empty()) writeText(dir / "state.json", state);
    auto options = Program::service(build == Build::Backend ? MIRELO_BACKEND_BIN : MIRELO_SERVICE_BIN);
    options.dataDir = dir.string();
    options.env = std::move(env);
    auto service = std::make_unique<Program>(std::move(options));
    if (service->get("/api/ready").status != 204) throw std::runtime_error("service did not start: " + service->log());
    return service;
  }

  static HttpReply publish(Program& backend, const json::object& event) {
    return backend.post("/api/publish", json::serialize(event));
  }
  static HttpReply published(Program& backend) {
    return backend.requestAsGiven("GET", "/api/published", {}, {{"Authorization", "Bearer " + backend.token()}});
  }
  static HttpReply sync(Program& client, const std::string& server, const std::string& token) {
    return client.post("/api/sync", json::serialize(json::object{{"server", server}, {"token", token}}));
  }
  static HttpReply upload(Program& backend, const std::string& name, const std::string& body) {
    return backend.requestAsGiven("POST", "/api/upload/" + name, body, {{"Authorization", "Bearer " + backend.token()}});
  }

  TempDir root_;
};

// ---- Address rule and the remote client -------------------------------------------------------

TEST(BackendAddress, Rule) {
  const std::pair<const char*, bool> cases[] = {
      {"https://booth.example.com", true},
      {"https://booth.example.com:8443", true},
      {"HTTPS://booth.example.com", true},
      {"https://10.0.0.7:9000", true},
      {"http://127.0.0.1:8767", true},
      {"http://127.0.0.1", true},
      {"HTTP://127.0.0.1:8767", true},
      {"http://localhost:8767", false},
      {"http://10.0.0.7:8767", false},
      {"http://127.0.0.2:8767", false},
      {"https://booth.example.com/", false},
      {"https://booth.example.com/api", false},
      {"https://booth.example.com?x=1", false},
      {"https://booth.example.com#top", false},
      {"https://user@booth.example.com", false},
      {"https://user:secret@booth.example.com", false},
      {"http://x@127.0.0.1:8767", false},
      {"https://", false},
      {"https:booth.example.com", false},
      {"ftp://booth.example.com", false},
      {"booth.example.com", false},
      {"", false},
  };
  for (auto [server, valid] : cases) EXPECT_EQ(validServer(server), valid) << server;
}

TEST_F(LinkTest, RemoteBoundsEveryExchange) {
  auto backend = start(Build::Backend, "backend");
  ASSERT_EQ(publish(*backend, {{"name", "活动"}, {"papers", json::array{json::object{{"data", kPngA}}}}}).status, 200);
  const std::string list = backend->origin() + "/api/published";

  // A listener that never answers: the exchange gives up at its time limit.
  const int silentPort = freePort();
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(silentPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);

  constexpr std::size_t kWhole = 64u * 1024 * 1024;
  constexpr auto k25s = std::chrono::milliseconds(25000);
  struct Case {
    const char* what;
    std::string bearer;
    std::string url;
    std::size_t answerLimit;
    std::chrono::milliseconds timeLimit;
    bool ok;
    long status;
    bool cut;
    const char* errorPart;
  };
  const Case cases[] = {
      {"whole list", backend->token(), list, kWhole, k25s, true, 200, false, ""},
      {"cut answer", backend->token(), list, 10, k25s, true, 200, true, ""},
      {"wrong key", "wrong", list, kWhole, k25s, true, 401, false, ""},
      {"line break in key", backend->token() + "\r\nX-Extra: 1", list, kWhole, k25s, false, 0, false, "Authorization"},
      {"silent server", "t", "http://127.0.0.1:" + std::to_string(silentPort) + "/api/published", kWhole,
       std::chrono::milliseconds(300), false, 0, false, "timed out"},
  };
  for (const auto& c : cases) {
    HttpClientOptions options = backendLinkOptions(c.bearer);
    options.timeLimit = c.timeLimit;
    HttpClient remote(options);
    const auto answer = remote.perform({.method = "GET", .url = c.url, .answerLimit = c.answerLimit});
    EXPECT_EQ(answer.ok(), c.ok) << c.what << ": " << answer.error();
    if (!c.ok) {
      EXPECT_NE(answer.error().find(c.errorPart), std::string::npos) << c.what << ": " << answer.error();
      continue;
    }
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(answer->cut, c.cut) << c.what;
    if (c.cut) {
      EXPECT_EQ(answer->body.size(), 10u) << c.what;
    }
  }
  ::close(silent);
}

// ---- Sync ---------------------------------------------------------------------------------------

TEST_F(LinkTest, SyncDownloadsTheListAndEmptiesTheOutbox) {
  auto backend = start(Build::Backend, "backend");
  const auto wedding = publish(*backend, {{"name", "婚礼 <A&B>"},
                                          {"date", "2025-03-09"},
                                          {"papers", json::array{json::object{{"name", "一"}, {"data", kPngA}},
                                                                 json::object{{"name", "二"}, {"data", kPngB}}}}});
  ASSERT_EQ(wedding.status, 200) << wedding.body;
  ASSERT_EQ(publish(*backend, {{"name", "年会"}}).status, 200);
  const std::string eventId(json::parse(wedding.body).at("id").as_string());

  auto client = start(Build::Client, "client");
  auto reply = sync(*client, backend->origin() + "//", backend->token());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"events\":2,\"uploaded\":0}\n");
  auto state = stateFile(*client);
  EXPECT_EQ(state.at("events"), json::parse(published(*backend).body));
  EXPECT_EQ(state.at("config"), json::value(json::object{{"server", backend->origin()}, {"token", backend->token()}}));
  const std::string synced(state.at("synced").as_string());
  EXPECT_EQ(synced.size(), 20u);
  EXPECT_EQ(synced.back(), 'Z');

  // Photos wait in the outbox until the next sync sends them, in name order.
  std::vector<std::string> names;
  std::map<std::string, std::string> photos;
  for (char fill : {'a', 'b'}) {
    const std::string bytes = jpeg(200000, fill);
    auto saved = client->post("/api/photo?event=" + eventId, bytes);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string name(json::parse(saved.body).at("id").as_string());
    EXPECT_EQ(name.rfind(eventId + "_", 0), 0u) << name;
    photos[name] = bytes;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(filesIn(fs::path(client->dataDir()) / "outbox"), names);
  EXPECT_EQ(json::parse(client->get("/api/state").body).at("pending"), 2);

  reply = client->post("/api/sync", "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"events\":2,\"uploaded\":2}\n");
  EXPECT_TRUE(filesIn(fs::path(client->dataDir()) / "outbox").empty());
  EXPECT_EQ(json::parse(client->get("/api/state").body).at("pending"), 0);
  EXPECT_EQ(filesIn(fs::path(backend->dataDir()) / "photos"), names);
  for (const auto& [name, bytes] : photos) EXPECT_EQ(readText(fs::path(backend->dataDir()) / "photos" / name), bytes);

  // A wrong sync key is stored (settings stay even when the exchange fails) and the events stay.
  const auto before = stateFile(*client).at("events");
  reply = sync(*client, backend->origin(), "wrong");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(errorOf(reply), kPrefix + "服务器返回 401");
  state = stateFile(*client);
  EXPECT_EQ(state.at("events"), before);
  EXPECT_EQ(text(state.at("config").at("token")), "wrong");

  // An empty list on the backend empties the client's.
  auto emptyBackend = start(Build::Backend, "empty");
  reply = sync(*client, emptyBackend->origin(), emptyBackend->token());
  EXPECT_EQ(reply.body, "{\"events\":0,\"uploaded\":0}\n");
  EXPECT_TRUE(stateFile(*client).at("events").as_array().empty());
}

TEST_F(LinkTest, SettingsRules) {
  auto backend = start(Build::Backend, "backend");
  const auto published = publish(*backend, {{"name", "活动"}});
  const std::string eventId(json::parse(published.body).at("id").as_string());
  auto other = start(Build::Backend, "other");
  auto client = start(Build::Client, "client");
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when it ends in the sync prefix
    std::string storedServer;
    bool photoWaits = false;
  };
  auto settings = [](const std::string& server, const std::string& token) {
    return json::serialize(json::object{{"server", server}, {"token", token}});
  };
  const Case cases[] = {
      {"not JSON", "server=x", 400, "配置无效", ""},
      {"over 16 KiB", settings("https://a.example", std::string(17000, 't')), 400, "配置无效", ""},
      {"nothing stored", "{}", 503, kPrefix + "无效服务器地址", ""},
      {"a path", settings("https://booth.example.com/api", "t"), 400, "仅支持 HTTPS 或本机服务地址", ""},
      {"localhost", settings("http://localhost:8767", "t"), 400, "仅支持 HTTPS 或本机服务地址", ""},
      {"user info", settings("https://me@booth.example.com", "t"), 400, "仅支持 HTTPS 或本机服务地址", ""},
      {"only slashes", settings("/", "t"), 400, "仅支持 HTTPS 或本机服务地址", ""},
      {"unreachable, stored anyway", settings(dead + "/", "t"), 503, kPrefix, dead},
      {"the backend", settings(backend->origin() + "/", backend->token()), 200, "", backend->origin()},
      {"another server while a photo waits", settings(other->origin(), other->token()), 409,
       "请先同步待上传照片，再更换后台地址", backend->origin(), true},
      {"the same server with slashes (sends the waiting photo)", settings(backend->origin() + "///", backend->token()),
       200, "", backend->origin()},
      {"another server once the outbox is empty", settings(other->origin(), other->token()), 200, "",
       other->origin()},
  };
  for (const auto& c : cases) {
    if (c.photoWaits) {
      ASSERT_EQ(client->post("/api/photo?event=" + eventId, jpeg(100, 'x')).status, 200);
    }
    const auto reply = client->post("/api/sync", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status != 200) {
      const std::string error = errorOf(reply);
      if (c.error == kPrefix) {
        EXPECT_EQ(error.rfind(kPrefix, 0), 0u) << c.what << ": " << error;
      } else {
        EXPECT_EQ(error, c.error) << c.what;
      }
    }
    EXPECT_EQ(text(stateFile(*client).at("config").at("server")), c.storedServer) << c.what;
    if (c.status == 409) {
      EXPECT_EQ(filesIn(fs::path(client->dataDir()) / "outbox").size(), 1u) << c.what;
    }
  }
  EXPECT_EQ(filesIn(fs::path(backend->dataDir()) / "photos").size(), 1u);
}

TEST_F(LinkTest, FailedDownloadChangesNothing) {
  auto good = start(Build::Backend, "good");
  ASSERT_EQ(publish(*good, {{"name", "本地活动"}, {"papers", json::array{json::object{{"data", kPngA}}}}}).status, 200);
  // Backends whose stored lists a client must refuse as a whole.
  auto jpegPaper = start(Build::Backend, "jpeg",
                         R"({"events":[{"id":"fine","name":"a","papers":[{"id":"p","data":")" + kPngA +
                             R"("}]},{"id":"later","name":"b","papers":[{"id":"q","data":"data:image/jpeg;base64,/9j/4AAQ"}]}]})");
  auto badId = start(Build::Backend, "badid", R"({"events":[{"id":"fine","name":"a"},{"id":"a.b","name":"b"}]})");
  Front front(root_ / "front", good->port());
  auto client = start(Build::Client, "client");
  ASSERT_EQ(sync(*client, good->origin(), good->token()).status, 200);
  const auto before = stateFile(*client);

  struct Case {
    const char* what;
    std::string server, token;
    std::string errorPart;  // follows the prefix, in full unless `contains`
    bool contains = false;
  };
  const Case cases[] = {
      {"a JPEG paper", jpegPaper->origin(), jpegPaper->token(), "相纸格式不支持"},
      {"an invalid event identifier", badId->origin(), badId->token(), "无效活动"},
      {"a wrong sync key", good->origin(), "wrong", "服务器返回 401"},
      {"a redirect", front.redirecting(), good->token(), "不允许重定向", true},
      {"an HTML page", front.html(), good->token(), "", true},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(freePort()), good->token(), "", true},
  };
  for (const auto& c : cases) {
    const auto reply = sync(*client, c.server, c.token);
    EXPECT_EQ(reply.status, 503) << c.what << ": " << reply.body;
    const std::string error = errorOf(reply);
    ASSERT_EQ(error.rfind(kPrefix, 0), 0u) << c.what << ": " << error;
    const std::string reason = error.substr(kPrefix.size());
    if (c.contains) {
      EXPECT_NE(reason.find(c.errorPart), std::string::npos) << c.what << ": " << reason;
      EXPECT_FALSE(reason.empty()) << c.what;
    } else {
      EXPECT_EQ(reason, c.errorPart) << c.what;
    }
    const auto after = stateFile(*client);
    EXPECT_EQ(after.at("events"), before.at("events")) << c.what;
    EXPECT_EQ(after.at("synced"), before.at("synced")) << c.what;
  }
}

TEST_F(LinkTest, TrialOfAnAddressAndKeyStoresNothing) {
  auto good = start(Build::Backend, "good");
  ASSERT_EQ(publish(*good, {{"name", "活动"}}).status, 200);
  ASSERT_EQ(publish(*good, {{"name", "另一个"}}).status, 200);
  auto jpegPaper = start(Build::Backend, "jpeg",
                         R"({"events":[{"id":"later","name":"b","papers":[{"id":"q","data":"data:image/jpeg;base64,/9j/4AAQ"}]}]})");
  Front front(root_ / "front", good->port());
  auto client = start(Build::Client, "client");
  const auto trial = [&](const std::string& server, const std::string& token) {
    return client->post("/api/link/test", json::serialize(json::object{{"server", server}, {"token", token}}));
  };
  struct Case {
    const char* what;
    std::string server, token;
    int status;
    std::string error;  // in full unless `contains`
    bool contains = false;
  };
  const Case cases[] = {
      {"the backend, with slashes", good->origin() + "//", good->token(), 200, ""},
      {"a wrong sync key", good->origin(), "wrong", 503, "同步密钥不正确，后台拒绝了连接（服务器返回 401）"},
      {"no key", good->origin(), "", 503, "同步密钥不正确，后台拒绝了连接（服务器返回 401）"},
      {"an address with a path", good->origin() + "/api", good->token(), 400, "仅支持 HTTPS 或本机服务地址"},
      {"nothing given or stored", "", "", 400, "仅支持 HTTPS 或本机服务地址"},
      {"a JPEG paper", jpegPaper->origin(), jpegPaper->token(), 503, "相纸格式不支持"},
      {"a redirect", front.redirecting(), good->token(), 503, "不允许重定向", true},
      {"an HTML page", front.html(), good->token(), 503, "该地址的回答不是 Mirelo 后台的活动列表：", true},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(freePort()), good->token(), 503,
       "无法连接后台，请检查地址和网络：", true},
  };
  for (const auto& c : cases) {
    const auto reply = trial(c.server, c.token);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "{\"events\":2}\n") << c.what;
    } else if (c.contains) {
      EXPECT_NE(errorOf(reply).find(c.error), std::string::npos) << c.what << ": " << reply.body;
    } else {
      EXPECT_EQ(errorOf(reply), c.error) << c.what;
    }
    EXPECT_FALSE(fs::exists(fs::path(client->dataDir()) / "state.json")) << c.what;
  }
  EXPECT_EQ(client->get("/api/link").body, "{\"keySaved\":false,\"pending\":0,\"server\":\"\",\"synced\":\"\"}\n");

  // Once linked, the state shows the address and the last download, never the key; a trial
  // without an address uses the stored settings.
  ASSERT_EQ(sync(*client, good->origin(), good->token()).status, 200);
  const auto linked = client->get("/api/link");
  ASSERT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body.find(good->token()), std::string::npos) << linked.body;
  const auto state = json::parse(linked.body).as_object();
  EXPECT_EQ(state.at("keySaved"), true);
  EXPECT_EQ(text(state.at("server")), good->origin());
  EXPECT_EQ(state.at("synced"), stateFile(*client).at("synced"));
  EXPECT_EQ(client->post("/api/link/test", "{}").body, "{\"events\":2}\n");
  EXPECT_EQ(client->requestAsGiven("POST", "/api/link/test", "{}", {}).status, 403);
}

TEST_F(LinkTest, RefusedUploadStaysInTheOutbox) {
  auto backend = start(Build::Backend, "backend");
  const auto published = publish(*backend, {{"name", "活动"}});
  const std::string eventId(json::parse(published.body).at("id").as_string());
  auto client = start(Build::Client, "client");
  ASSERT_EQ(sync(*client, backend->origin(), backend->token()).status, 200);
  const auto saved = client->post("/api/photo?event=" + eventId, jpeg(5000, 'p'));
  ASSERT_EQ(saved.status, 200);
  const std::string name(json::parse(saved.body).at("id").as_string());

  // The backend cannot store photos: its uploads answer 500.
  const fs::path photos = fs::path(backend->dataDir()) / "photos";
  fs::rename(photos, fs::path(backend->dataDir()) / "photos-away");
  writeText(photos, "not a folder");
  EXPECT_EQ(upload(*backend, eventId + "_x.jpg", jpeg(100, 'q')).status, 500);
  auto reply = client->post("/api/sync", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"events\":1,\"uploaded\":0}\n");
  EXPECT_EQ(filesIn(fs::path(client->dataDir()) / "outbox"), std::vector<std::string>{name});

  fs::remove(photos);
  fs::rename(fs::path(backend->dataDir()) / "photos-away", photos);
  reply = client->post("/api/sync", "{}");
  EXPECT_EQ(reply.body, "{\"events\":1,\"uploaded\":1}\n");
  EXPECT_TRUE(filesIn(fs::path(client->dataDir()) / "outbox").empty());
  EXPECT_EQ(filesIn(photos), std::vector<std::string>{name});
}

// ---- Backend routes ---------------------------------------------------------------------------

TEST_F(LinkTest, Publish) {
  auto backend = start(Build::Backend, "backend");
  auto idOf = [](const HttpReply& reply) { return std::string(json::parse(reply.body).at("id").as_string()); };
  auto listIds = [&] {
    std::vector<std::string> ids;
    const auto list = json::parse(published(*backend).body);
    for (const auto& event : list.as_array()) ids.emplace_back(event.at("id").as_string());
    return ids;
  };

  // Equal images get equal identifiers: the first 32 hex digits of the data URL's SHA-256.
  auto first = publish(*backend, {{"id", ""}, {"name", "一"}, {"date", "2025-01-01"},
                                  {"papers", json::array{json::object{{"id", "mine"}, {"name", "a"}, {"data", kPngA}},
                                                         json::object{{"name", "b"}, {"data", kPngB}},
                                                         json::object{{"name", "c"}, {"data", kPngA}}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  const auto event = json::parse(first.body).as_object();
  const auto& papers = event.at("papers").as_array();
  ASSERT_EQ(papers.size(), 3u);
  EXPECT_EQ(papers[0].at("id"), papers[2].at("id"));
  EXPECT_NE(papers[0].at("id"), papers[1].at("id"));
  const std::string version(papers[0].at("version").as_string());
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(version.substr(0, 32), text(papers[0].at("id")));
  EXPECT_EQ(text(papers[0].at("name")), "a");
  EXPECT_EQ(std::string(event.at("id").as_string()).size(), 32u);

  // An empty identifier adds; a known one replaces in place.
  const std::string second = idOf(publish(*backend, {{"name", "二"}}));
  const std::string third = idOf(publish(*backend, {{"name", "三"}}));
  const std::string firstId(event.at("id").as_string());
  EXPECT_EQ(listIds(), (std::vector<std::string>{firstId, second, third}));
  auto again = publish(*backend, {{"id", firstId}, {"name", "一（新）"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(listIds(), (std::vector<std::string>{firstId, second, third}));
  const auto list = json::parse(published(*backend).body).as_array();
  EXPECT_EQ(text(list[0].at("name")), "一（新）");
  EXPECT_TRUE(list[0].at("papers").is_null());
  EXPECT_EQ(idOf(publish(*backend, {{"id", "chosen-id_1"}, {"name", "四"}})), "chosen-id_1");

  // Refusals change nothing.
  const std::string stored = readText(fs::path(backend->dataDir()) / "state.json");
  json::array sixteen, fifteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(json::object{{"data", kPngA}});
  fifteen = sixteen;
  fifteen.pop_back();
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"empty name", R"({"name":""})", 400, "活动信息无效"},
      {"white-space name", R"({"name":" \t　"})", 400, "活动信息无效"},
      {"not JSON", "{", 400, "活动信息无效"},
      {"papers not a list", R"({"name":"a","papers":{}})", 400, "活动信息无效"},
      {"sixteen papers", json::serialize(json::object{{"name", "a"}, {"papers", sixteen}}), 400, "活动信息无效"},
      {"bad identifier", R"({"id":"a.b","name":"a"})", 400, "活动编号无效"},
      {"JPEG paper", R"({"name":"a","papers":[{"data":"data:image/jpeg;base64,/9j/"}]})", 400, "只支持 PNG 相纸"},
      {"PNG in capitals", R"({"name":"a","papers":[{"data":"data:image/PNG;base64,iVBO"}]})", 400, "只支持 PNG 相纸"},
      {"one good, one bad", R"({"name":"a","papers":[{"data":")" + kPngA + R"("},{"data":"x"}]})", 400,
       "只支持 PNG 相纸"},
  };
  for (const auto& c : cases) {
    const auto reply = backend->post("/api/publish", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(errorOf(reply), c.error) << c.what;
  }
  EXPECT_EQ(readText(fs::path(backend->dataDir()) / "state.json"), stored);
  EXPECT_EQ(publish(*backend, {{"name", "十五"}, {"papers", fifteen}}).status, 200);
}

TEST_F(LinkTest, UploadsAndPhotos) {
  auto backend = start(Build::Backend, "backend");
  const std::string event = std::string(json::parse(publish(*backend, {{"id", "ev-1"}, {"name", "活动"}}).body).at("id").as_string());
  ASSERT_EQ(event, "ev-1");
  struct Case {
    const char* what;
    std::string name;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"valid", "ev-1_abc.jpg", jpeg(1000, 'u'), 200, ""},
      {"two underscores", "ev-1_a_b.jpg", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"unknown event", "ev-2_abc.jpg", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"no underscore", "ev-1.jpg", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"not .jpg", "ev-1_abc.png", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"capital .JPG", "ev-1_abc.JPG", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"a dot in the photo part", "ev-1_a.b.jpg", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"an encoded slash", "ev-1_a%2F..%2Fx.jpg", jpeg(1000, 'u'), 400, "照片编号无效"},
      {"not a JPEG", "ev-1_png.jpg", "\x89PNG\r\n", 400, "照片无效"},
      {"too short", "ev-1_short.jpg", "\xFF\xD8\xFF", 400, "照片无效"},
      {"over 32 MiB", "ev-1_big.jpg", jpeg(32 * 1024 * 1024 + 1, 'u'), 400, "照片无效"},
  };
  for (const auto& c : cases) {
    const auto reply = upload(*backend, c.name, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "{\"id\":\"" + c.name + "\"}\n") << c.what;
    } else {
      EXPECT_EQ(errorOf(reply), c.error) << c.what;
    }
  }
  EXPECT_EQ(filesIn(fs::path(backend->dataDir()) / "photos"), std::vector<std::string>{"ev-1_abc.jpg"});

  // The bearer check comes first: a request token does not replace it.
  auto noBearer = backend->post("/api/upload/ev-1_abc.jpg", jpeg(100, 'u'));
  EXPECT_EQ(noBearer.status, 401);
  EXPECT_EQ(errorOf(noBearer), "未授权");

  // POST /api/photo: into photos on a backend, into the outbox on a client; only for stored events.
  auto client = start(Build::Client, "client");
  ASSERT_EQ(sync(*client, backend->origin(), backend->token()).status, 200);
  const std::pair<Program*, const char*> services[] = {{backend.get(), "photos"}, {client.get(), "outbox"}};
  for (auto [service, folder] : services) {
    EXPECT_EQ(errorOf(service->post("/api/photo?event=nope", jpeg(100, 'v'))), "活动不存在") << folder;
    EXPECT_EQ(errorOf(service->post("/api/photo?event=ev-1", "\xFF\xD8")), "照片格式无效") << folder;
    EXPECT_EQ(errorOf(service->post("/api/photo?event=ev-1", "GIF89a")), "照片格式无效") << folder;
    const auto before = filesIn(fs::path(service->dataDir()) / folder);
    const auto reply = service->post("/api/photo?event=ev-1", jpeg(100, 'v'));
    ASSERT_EQ(reply.status, 200) << folder;
    const std::string name(json::parse(reply.body).at("id").as_string());
    EXPECT_EQ(name.size(), std::string("ev-1_").size() + 32 + 4) << name;
    EXPECT_EQ(filesIn(fs::path(service->dataDir()) / folder).size(), before.size() + 1) << folder;
    EXPECT_EQ(readText(fs::path(service->dataDir()) / folder / name), jpeg(100, 'v')) << folder;
  }
  // Each mode has only its own routes.
  EXPECT_EQ(errorOf(client->post("/api/upload/ev-1_abc.jpg", jpeg(100, 'u'))), "未找到");
  EXPECT_EQ(errorOf(client->post("/api/publish", R"({"name":"x"})")), "未找到");
  EXPECT_EQ(errorOf(backend->post("/api/sync", "{}")), "未找到");
}

// A booth on a slow line sends the largest photo over seconds; the backend keeps answering the
// others meanwhile, and the slow photo still lands whole.
TEST_F(LinkTest, SlowUploadHoldsNoOneUp) {
  // 32 MiB in 8 s: many times the slowest probe allowed below.
  constexpr std::size_t kBytesPerSecond = 4 * 1024 * 1024;
  auto backend = start(Build::Backend, "backend");
  ASSERT_EQ(publish(*backend, {{"id", "ev-1"}, {"name", "活动"}}).status, 200);
  const std::string photo = jpeg(32 * 1024 * 1024, 's');
  const std::string head = backend->head("POST", "/api/upload/ev-1_slow.jpg", photo.size(),
                                         {{"Authorization", "Bearer " + backend->token()}});
  testkit::Connection slow(backend->port());
  ASSERT_TRUE(slow.send(head));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    constexpr std::size_t kChunk = 64 * 1024;
    auto next = Clock::now();
    for (std::size_t at = 0; at < photo.size(); at += kChunk) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 * kChunk / kBytesPerSecond);
      if (!slow.send(std::string_view(photo).substr(at, kChunk))) break;
    }
    sent = true;
  });

  // Held behind the upload, a probe would wait for all of its 8 s. A busy machine delays single
  // answers, so the typical one must stay under 100 ms and none may come near the upload's length.
  std::vector<std::chrono::milliseconds> times;
  int probes = 0;
  int published_during = 0;
  while (!sent) {
    const auto began = Clock::now();
    const auto reply = published(*backend);
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
    EXPECT_EQ(reply.status, 200);
    ++probes;
    // Publishing, which also takes the state lock, goes through as well.
    if (probes % 10 == 0 && publish(*backend, {{"id", "ev-2"}, {"name", "另一个"}}).status == 200) ++published_during;
    std::this_thread::sleep_for(25ms);
  }
  sender.join();
  const auto reply = slow.read();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(probes, 100);
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2].count(), 100) << "median of " << times.size() << " probes";
  EXPECT_LT(times.back().count(), 2000) << "slowest probe";
  EXPECT_GT(published_during, 0);
  EXPECT_EQ(readText(fs::path(backend->dataDir()) / "photos" / "ev-1_slow.jpg") == photo, true);
}

// ---- Through the HTTPS front --------------------------------------------------------------------

TEST_F(LinkTest, SyncThroughTheHttpsFront) {
  auto backend = start(Build::Backend, "backend");
  Front front(root_ / "front", backend->port());

  // The admin page's POSTs pass through the front with its own origin, and only with it.
  const std::string event = R"({"id":"front-1","name":"前台活动","papers":[{"data":")" + kPngA + R"("}]})";
  EXPECT_EQ(front.curl({"-X", "POST", "-H", "Origin: " + front.url(), "-H", "X-Mirelo-Token: " + backend->token(),
                        "--data-binary", event},
                       "/api/publish"),
            200);
  std::string body;
  EXPECT_EQ(front.curl({"-X", "POST", "-H", "Origin: https://elsewhere.example", "-H",
                        "X-Mirelo-Token: " + backend->token(), "--data-binary", event},
                       "/api/publish", &body),
            403);
  EXPECT_EQ(body, "{\"error\":\"无效请求\"}\n");

  auto client = start(Build::Client, "client", {}, {{"SSL_CERT_FILE", front.certificate().string()}});
  auto reply = sync(*client, front.url(), backend->token());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stateFile(*client).at("events"), json::parse(published(*backend).body));
  const auto saved = client->post("/api/photo?event=front-1", jpeg(3 * 1024 * 1024, 'f'));
  ASSERT_EQ(saved.status, 200);
  reply = client->post("/api/sync", "{}");
  EXPECT_EQ(reply.body, "{\"events\":1,\"uploaded\":1}\n");
  const std::string name(json::parse(saved.body).at("id").as_string());
  EXPECT_EQ(readText(fs::path(backend->dataDir()) / "photos" / name), jpeg(3 * 1024 * 1024, 'f'));

  // Without the test's certificate among the trusted ones the front is refused.
  auto stranger = start(Build::Client, "stranger", {}, {{"SSL_CERT_FILE", ""}});
  reply = sync(*stranger, front.url(), backend->token());
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(errorOf(reply).find("certificate"), std::string::npos) << reply.body;
  EXPECT_TRUE(stateFile(*stranger).at("events").as_array().empty());
}

// ---- Several nodes, one fleet ------------------------------------------------------------------

// Two backend nodes on one database behind one front, their photos in one store (a shared folder
// here): started at once they migrate the database once; whatever one node changes, the other
// answers at its next request; a booth syncing through the front gets it from either. With the
// database stopped the booth routes answer 503 at once and nothing is half-written; started
// again, both nodes recover by themselves.
TEST_F(LinkTest, TwoNodesOnOneDatabaseServeOneFleet) {
  PostgresServer database;
  database.createDatabase("fleet");
  const std::string site = std::to_string(freePort());
  const std::map<std::string, std::string> env = {{"MIRELO_DATABASE_URL", database.url("fleet")},
                                                  {"MIRELO_SITE_PORT", site}};
  fs::create_directories(root_ / "a" / "photos");
  fs::create_directories(root_ / "b");
  fs::create_directory_symlink(root_ / "a" / "photos", root_ / "b" / "photos");
  std::unique_ptr<Program> a, b;
  {
    std::thread other([&] { b = start(Build::Backend, "b", {}, env); });
    a = start(Build::Backend, "a", {}, env);
    other.join();
  }
  ASSERT_TRUE(a && b);
  const auto migrated = [](const std::string& log) { return log.find("database schema 0 → ") != std::string::npos; };
  EXPECT_EQ(migrated(a->log()) + migrated(b->log()), 1) << a->log() << b->log();
  ASSERT_EQ(a->token(), b->token()) << "one sync key for the fleet";
  Front front(root_ / "front", std::stoi(site),
              "server 127.0.0.1:" + std::to_string(a->port()) + "; server 127.0.0.1:" + std::to_string(b->port()) + ";");

  ASSERT_EQ(publish(*a, {{"id", "ev"}, {"name", "婚礼"}, {"papers", json::array{json::object{{"data", kPngA}}}}}).status, 200);
  auto listed = published(*b);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(json::parse(listed.body).as_array().size(), 1u);
  EXPECT_EQ(listed.body, published(*a).body);

  auto client = start(Build::Client, "client", {}, {{"SSL_CERT_FILE", front.certificate().string()}});
  // Round robin: the syncs go to both nodes; each answer is the latest, whichever node gave it.
  for (const char* name : {"婚礼", "婚礼·二", "婚礼·三", "婚礼·四"}) {
    Program& node = std::string(name).size() % 2 ? *a : *b;
    ASSERT_EQ(publish(node, {{"id", "ev"}, {"name", name}, {"papers", json::array{json::object{{"data", kPngB}}}}}).status, 200);
    const auto reply = sync(*client, front.url(), a->token());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(text(stateFile(*client).at("events").at(0).at("name")), name);
  }
  // A photo through the front lands in the one store; a report sent to one node is in the
  // fleet that the other shows.
  const auto saved = client->post("/api/photo?event=ev", jpeg(64 * 1024, 'n'));
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(client->post("/api/sync", "{}").body, "{\"events\":1,\"uploaded\":1}\n");
  const std::string report = R"({"boothId":"booth-7","name":"七号"})";
  EXPECT_EQ(front.curl({"-X", "POST", "-H", "Authorization: Bearer " + a->token(), "-H", "Content-Type: application/json",
                        "--data-binary", report},
                       "/api/report"),
            204);
  for (Program* node : {a.get(), b.get()})
    EXPECT_NE(node->get("/api/fleet").body.find("\"boothId\":\"booth-7\""), std::string::npos);

  const std::string before = published(*a).body;
  database.stop();
  for (Program* node : {a.get(), b.get()}) {
    const auto refused = published(*node);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(errorOf(refused), "后台数据库暂不可用，请稍后重试");
    EXPECT_EQ(publish(*node, {{"id", "ev"}, {"name", "断开时"}, {"papers", json::array{}}}).status, 503);
    EXPECT_EQ(node->get("/api/fleet").status, 503);
    EXPECT_EQ(upload(*node, "ev_down.jpg", jpeg(1024, 'd')).status, 503);
  }
  const auto cut = sync(*client, front.url(), a->token());
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(errorOf(cut), kPrefix + "服务器返回 503");
  EXPECT_EQ(text(stateFile(*client).at("events").at(0).at("name")), "婚礼·四");

  database.start();
  for (Program* node : {a.get(), b.get()})
    EXPECT_TRUE(eventually([&] { return published(*node).status == 200; }, 20s)) << node->log();
  EXPECT_EQ(published(*b).body, before) << "nothing of the refused publish was kept";
  ASSERT_EQ(publish(*b, {{"id", "ev2"}, {"name", "恢复后"}, {"papers", json::array{}}}).status, 200);
  const auto again = sync(*client, front.url(), a->token());
  EXPECT_EQ(again.body, "{\"events\":2,\"uploaded\":0}\n");

  // A node killed in the middle of an upload keeps nothing of it; the booth's next sync reaches
  // the other node through the front, and the store holds the photo once, as it was taken.
  ASSERT_EQ(client->post("/api/photo?event=ev", jpeg(4 * 1024 * 1024, 'k')).status, 200);
  std::string name;
  for (const auto& entry : fs::directory_iterator(root_ / "client" / "outbox")) name = entry.path().filename().string();
  ASSERT_FALSE(name.empty());
  const std::string photo = readText(root_ / "client" / "outbox" / name);
  {
    testkit::Connection cut(a->port());
    ASSERT_TRUE(cut.send(a->head("POST", "/api/upload/" + name, photo.size(), {{"Authorization", "Bearer " + a->token()}})));
    ASSERT_TRUE(cut.send(std::string_view(photo).substr(0, photo.size() / 2)));
    a->signal(SIGKILL);
    ASSERT_TRUE(a->waitExit().has_value());
  }
  const auto retried = sync(*client, front.url(), b->token());
  EXPECT_EQ(retried.body, "{\"events\":2,\"uploaded\":1}\n");
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(root_ / "a" / "photos")) {
    const std::string file = entry.path().filename().string();
    if (file == name || file.starts_with(".pending-")) stored.push_back(file);
  }
  EXPECT_EQ(stored, std::vector<std::string>{name});
  EXPECT_EQ(readText(root_ / "a" / "photos" / name), photo);
}

// A file-based backend started again on a database: its events, papers, sync key and fleet are
// the database's now, and the connection string's password shows in no log line.
TEST_F(LinkTest, AFileBackendMovesIntoTheDatabase) {
  PostgresServer database;
  database.createDatabase("moved");
  auto files = start(Build::Backend, "files");
  ASSERT_EQ(publish(*files, {{"id", "e1"}, {"name", "婚礼"}, {"papers", json::array{json::object{{"data", kPngA}}}}}).status, 200);
  ASSERT_EQ(publish(*files, {{"id", "e2"}, {"name", "年会"}, {"papers", json::array{json::object{{"data", kPngB}}}}}).status, 200);
  ASSERT_EQ(files->requestAsGiven("POST", "/api/report", R"({"boothId":"booth-1","name":"一号"})",
                                  {{"Authorization", "Bearer " + files->token()}, {"Content-Type", "application/json"}})
                .status,
            204);
  const std::string events = published(*files).body, token = files->token();
  files->stop();

  // The password is the cluster's trust rule's to ignore, and the log's to leave out.
  const std::string secret = "pw-" + randID();
  const std::string url = "postgresql://mirelo:" + secret + "@127.0.0.1:" + std::to_string(database.port()) + "/moved";
  auto moved = start(Build::Backend, "files", {}, {{"MIRELO_DATABASE_URL", url}});
  EXPECT_EQ(moved->token(), token);
  EXPECT_EQ(published(*moved).body, events);
  EXPECT_NE(moved->get("/api/fleet").body.find("\"boothId\":\"booth-1\""), std::string::npos);
  EXPECT_NE(moved->log().find("moved this folder's state into the database: 2 events, 1 booths"), std::string::npos) << moved->log();
  database.stop();
  EXPECT_EQ(published(*moved).status, 503);
  database.start();
  moved->stop();
  EXPECT_EQ(moved->log().find(secret), std::string::npos) << moved->log();

  // Unreadable as a connection string: refused at start with a text that does not repeat it.
  auto options = Program::service(MIRELO_BACKEND_BIN, (root_ / "broken").string());
  options.env = {{"MIRELO_DATABASE_URL", "host=127.0.0.1 password=" + secret + " port"}};
  options.waitReady = false;
  Program broken(std::move(options));
  EXPECT_EQ(broken.waitExit(20s), 1);
  EXPECT_NE(broken.log().find("MIRELO_DATABASE_URL: not a PostgreSQL connection string"), std::string::npos) << broken.log();
  EXPECT_EQ(broken.log().find(secret), std::string::npos);
}

}  // namespace
}  // namespace mirelo
