// What a hostile local program or an unlucky machine does to the service: temporary files left by
// a crash, connection slots held by idle clients, malformed targets and headers, and a state file
// changed in place underneath the running service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using testkit::HttpReply;
using testkit::Program;
namespace fs = std::filesystem;

// ---- Start-up clean-up ----------------------------------------------------------------------------

TEST(StaleTemporaries, RemovedBeforeTheFirstAnswer) {
  const testkit::TempDir scratch("mirelo-stale-");
  const std::string data = scratch.path();
  const std::vector<std::string> stale = {".pending-1234567890", "history/.pending-42", "history-previews/.pending-7",
                                          "outbox/.pending-99", "photos/.pending-5"};
  // Names that only contain the marker, and a folder carrying it, are not ours to remove.
  const std::vector<std::string> kept = {"history/a.pending-1.jpg", "history/pending-3", "outbox/x_.pending-2.jpg"};
  for (const char* folder : {"history", "history-previews", "outbox", "photos"}) fs::create_directories(data + "/" + folder);
  for (const auto& name : stale) testkit::writeText(data + "/" + name, std::string(1000, 'x'));
  for (const auto& name : kept) testkit::writeText(data + "/" + name, "keep");
  fs::create_directories(data + "/history/.pending-dir");

  {
    Program service(Program::service(MIRELO_SERVICE_BIN, data));
    ASSERT_EQ(service.get("/api/ready").status, 204) << service.log();
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(data + "/history/.pending-dir"));
    EXPECT_NE(service.log().find("removed 5 temporary files left by interrupted writes"), std::string::npos) << service.log();
  }
  {
    // Nothing left: nothing said.
    Program service(Program::service(MIRELO_SERVICE_BIN, data));
    ASSERT_EQ(service.get("/api/ready").status, 204);
    EXPECT_EQ(service.log().find("removed"), std::string::npos) << service.log();
  }
}

// ---- Connection slots -----------------------------------------------------------------------------

// A client socket with a receive limit, for holding connections open.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // Reads one answer (bodies here are short and come whole); "" when the connection ended or
  // nothing came within `timeout`.
  std::string answer(std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find("\r\n\r\n") == std::string::npos || !text.ends_with("done")) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return "";
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  // Whether the server has closed this connection (without waiting).
  bool closedByServer() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

// A real server in this process with few slots, whose "/slow" requests wait until released.
class SlotServer {
 public:
  explicit SlotServer(int slots) {
    ServerLimits limits;
    limits.connections = slots;
    // Never deleted: its accept loop runs on a detached thread until the test program ends.
    server_ = new Server(limits, [this](Request& request, Response& response) {
      if (request.path() == "/slow") {
        std::unique_lock lock(mutex_);
        ++slowStarted_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      response.status = 200;
      response.body = "done";
    });
    if (!server_->listen("0").empty()) ADD_FAILURE() << "listen";
    std::thread([server = server_] { (void)server->serve(); }).detach();
  }
  int port() const { return server_->boundPort(); }
  int idleConnections() const { return server_->idleConnections(); }
  void waitSlowStarted(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slowStarted_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Server* server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int slowStarted_ = 0;
  bool released_ = false;
};

constexpr auto kPatience = std::chrono::seconds(5);  // far below the 60 s an idle slot was held

TEST(ConnectionSlots, IdleConnectionsMakeRoomOldestFirst) {
  SlotServer server(4);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    idle.back()->send("/");
    ASSERT_NE(idle.back()->answer(kPatience), "") << i;
    // The server counts a connection idle once its thread waits again; only then is the order of
    // the idle ones the order in which they were answered.
    ASSERT_TRUE(testkit::eventually([&] { return server.idleConnections() == i + 1; }, kPatience)) << i;
  }
  // A connection that has not sent a byte yet waits like an idle one, and is the newest.
  Client fresh(server.port());
  EXPECT_TRUE(testkit::eventually([&] { return idle[0]->closedByServer(); }, kPatience));

  Client late(server.port());
  late.send("/");
  EXPECT_NE(late.answer(kPatience), "");
  EXPECT_TRUE(idle[1]->closedByServer());
  EXPECT_FALSE(idle[2]->closedByServer());
  EXPECT_FALSE(idle[3]->closedByServer());
  // The ones left still serve.
  idle[3]->send("/");
  EXPECT_NE(idle[3]->answer(kPatience), "");
}

TEST(ConnectionSlots, ARequestInProgressIsNeverClosed) {
  SlotServer server(2);
  Client first(server.port()), second(server.port());
  first.send("/slow");
  second.send("/slow");
  server.waitSlowStarted(2);

  Client late(server.port());
  late.send("/");
  EXPECT_EQ(late.answer(std::chrono::milliseconds(500)), "");  // no slot is idle: it waits
  EXPECT_FALSE(first.closedByServer());
  EXPECT_FALSE(second.closedByServer());

  server.release();
  EXPECT_NE(first.answer(kPatience).find("200 OK"), std::string::npos);
  EXPECT_NE(second.answer(kPatience).find("200 OK"), std::string::npos);
  EXPECT_NE(late.answer(kPatience).find("200 OK"), std::string::npos);
}

// ---- Malformed targets and headers --------------------------------------------------------------

TEST(MalformedRequests, PlainRefusalsWithoutLibraryText) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  const std::string host = "Host: " + service.host() + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and headers, without the closing empty line
    int status;
  };
  const std::vector<Case> cases = {
      {"bad hex digits in the query", "GET /api/state?summary=%zz HTTP/1.1\r\n" + host, 400},
      {"a lone percent sign", "GET /api/state?summary=% HTTP/1.1\r\n" + host, 400},
      {"bad hex digits in the path", "GET /api/hist%zzory HTTP/1.1\r\n" + host, 400},
      {"backslash in the query", "GET /api/state?summary=a\\b HTTP/1.1\r\n" + host, 400},
      {"backslash in the path", "GET /assets\\ui.js HTTP/1.1\r\n" + host, 400},
      {"non-ASCII in the query", "GET /api/state?summary=\xc3\xa4 HTTP/1.1\r\n" + host, 400},
      {"non-ASCII in the path", "GET /api/st\xe4te HTTP/1.1\r\n" + host, 400},
      {"two Host headers", "GET /api/state HTTP/1.1\r\n" + host + "Host: evil.example\r\n", 400},
      {"two Host headers, both ours", "GET /api/state HTTP/1.1\r\n" + host + host, 400},
      {"absolute form, foreign authority", "GET http://evil.example/api/state HTTP/1.1\r\n" + host, 403},
      {"absolute form, foreign authority on our port", "GET http://localhost:" + std::to_string(service.port()) +
           "/api/state HTTP/1.1\r\n" + host, 403},
      {"absolute form, not http", "GET ftp://" + service.host() + "/api/state HTTP/1.1\r\n" + host, 400},
      {"absolute form, our authority", "GET http://" + service.host() + "/api/state?summary=1 HTTP/1.1\r\n" + host, 200},
      {"well-formed query", "GET /api/state?summary=%31 HTTP/1.1\r\n" + host, 200},
  };
  for (const auto& c : cases) {
    const HttpReply reply = testkit::parseReply(testkit::exchangeRaw(service.port(), c.head + "Connection: close\r\n\r\n"));
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw;
    for (const char* leak : {"boost", ".ipp", ".hpp", "leftover", "pct-encoding"})
      EXPECT_EQ(reply.raw.find(leak), std::string::npos) << c.name << "\n" << reply.raw;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"无效主机\"}\n") << c.name;
    }
  }
  EXPECT_EQ(service.get("/api/ready").status, 204);
}

// ---- The state file changed in place ------------------------------------------------------------

TEST(StateFileChangedInPlace, TheServiceKeepsServing) {
  const testkit::TempDir scratch("mirelo-inplace-");
  const std::string data = scratch.path();
  // A 2 MB paper image, so that the old file reaches over many pages.
  const std::string image = "data:image/png;base64,iVBORw0KGgo" + std::string(2'000'000, 'A');
  testkit::writeText(data + "/state.json", R"({"events":[{"id":"e1","name":"婚礼","date":"","papers":[{"id":"p1","name":"相纸","data":")" +
                                      image + R"(","version":"1"}],"version":"v"}],"config":{"server":"","token":""},"synced":""})");
  Program service(Program::service(MIRELO_SERVICE_BIN, data));
  ASSERT_EQ(service.get("/api/ready").status, 204);
  {
    // As `cp` or an editor does it: the same file, cut short and written again.
    std::ofstream file(data + "/state.json", std::ios::binary | std::ios::trunc);
    file << R"({"events":[]})";
  }
  const HttpReply papers = service.get("/api/papers?event=e1");
  EXPECT_EQ(papers.status, 200);
  EXPECT_NE(papers.body.find(image), std::string::npos);
  const HttpReply added = service.post(
      "/api/events/add-papers",
      R"({"sourceEventId":"","targetEventId":"e1","papers":[{"id":"p2","name":"新","data":"data:image/png;base64,iVBORw0KGgo=","version":"1"}]})");
  EXPECT_EQ(added.status, 200) << added.raw.substr(0, 300) << service.log();
  EXPECT_EQ(service.get("/api/ready").status, 204) << service.log();
  EXPECT_NE(testkit::readText(data + "/state.json").find(image), std::string::npos);
}

}  // namespace
}  // namespace mirelo
