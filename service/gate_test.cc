// The real programs, started on free ports, as a browser or a client would meet them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "testing/testkit.h"

namespace mirelo {
namespace {

using testkit::HttpReply;
using testkit::Program;
namespace fs = std::filesystem;

// A service program with its options.
testkit::ProgramOptions serviceOptions(std::string binary, std::string dataDir = {}, std::map<std::string, std::string> env = {},
                                bool waitReady = true) {
  // Tests that expect the program to exit by itself pass waitReady = false and then call
  // waitExit(); the others keep the default and use the program right after constructing it.
  auto options = Program::service(std::move(binary));
  options.dataDir = std::move(dataDir);
  options.env = std::move(env);
  options.waitReady = waitReady;
  return options;
}

// The search resumes one character after the start of a match, not after its end, so overlapping
// matches count separately: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Replaces whatever the file held. The stream is flushed and closed as the function returns, so a
// program started on the next line reads the full content. Binary mode keeps bytes such as a lone
// line feed or 0xff as they are.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

// One stored event, "e1", which the camera page needs in order to answer 200. FailedWrite also
// compares the file with this text byte for byte, so it relies on the service not rewriting the
// file merely because it was started or read.
constexpr const char* kSeededState =
    R"({"events":[{"id":"e1","name":"婚礼","date":"2025-03-09","papers":[],"version":"v"}],"config":{"server":"","token":""},"synced":""})";

// Shares one client and one backend process among its tests, so a change one test makes to their
// state is visible to those that run later. Tests that need their own data directory, start
// options or exit status are plain TESTs further down, and each of those starts its own Program.
class GateTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The state file has to be
  // written before the client starts, or the client would come up without event "e1".
  static void SetUpTestSuite() {
    clientData = new testkit::TempDir("mirelo-gate-");
    writeFile(clientData->path() + "/state.json", kSeededState);
    client = new Program(serviceOptions(MIRELO_SERVICE_BIN, clientData->path()));
    backend = new Program(serviceOptions(MIRELO_BACKEND_BIN));
  }
  // The client runs in clientData, so the directory is deleted only after the program that uses
  // it.
  static void TearDownTestSuite() {
    delete client;
    delete backend;
    delete clientData;
  }
  // Static because GoogleTest builds a new fixture object for each test, while the processes must
  // outlive them. The pointers are null until SetUpTestSuite has run.
  static inline testkit::TempDir* clientData = nullptr;
  static inline Program* client = nullptr;
  static inline Program* backend = nullptr;
};

// Follows the order of ServeHTTP: host first, then credentials, then the route. As the first
// failing step answers, the expected status and text also show how far a request got: 403 with the
// host text, 403 or 401 from refusalOf, or 404 once both have passed.
TEST_F(GateTest, AdmissionAndAuthorisation) {
  struct Case {
    const char* name;
    bool backendMode;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless "Host" is given
    int status;
    std::string error;  // expected error text, or "" for none checked
    // False for the two rows refused because of their Host, which ServeHTTP answers before it sets
    // these headers. Refusals further on, whether 401, 403 or 404, carry them.
    bool protectiveHeaders;
  };
  // Ports and tokens are known only once the programs run, so the rows are built from the live
  // values; refusalOf compares the Origin with the site's own, port included.
  const std::string clientOrigin = client->origin(), backendOrigin = backend->origin();
  const std::string clientToken = client->token(), backendToken = backend->token();
  // POST /api/nothing has no route, yet credentialsFor still asks for the page token, so a row
  // reaches 404 only when Origin and token are both right. The upload path shows the opposite
  // case: the backend wants a bearer and answers 401 even to a correct page token, while on the
  // client the same request passes as a page's POST and ends in 404. The scheme is compared as
  // part of the secret, hence 401 for "bearer".
  const std::vector<Case> cases = {
      {"ready without token", false, "GET", "/api/ready", {}, 204, "", true},
      {"ready in backend mode", true, "GET", "/api/ready", {}, 204, "", true},
      {"localhost is not our host", false, "GET", "/", {{"Host", "localhost:" + std::to_string(client->port())}}, 403, "无效主机", false},
      {"host without port", false, "GET", "/api/ready", {{"Host", "127.0.0.1"}}, 403, "无效主机", false},
      {"post without origin", false, "POST", "/api/nothing", {{"X-Mirelo-Token", clientToken}}, 403, "无效请求", true},
      {"post from another port", false, "POST", "/api/nothing",
       {{"Origin", "http://127.0.0.1:1"}, {"X-Mirelo-Token", clientToken}}, 403, "无效请求", true},
      {"post without token", false, "POST", "/api/nothing", {{"Origin", clientOrigin}}, 403, "无效请求", true},
      {"post with a wrong token", false, "POST", "/api/nothing",
       {{"Origin", clientOrigin}, {"X-Mirelo-Token", std::string(32, '0')}}, 403, "无效请求", true},
      {"post passing the gate ends in 404", false, "POST", "/api/nothing",
       {{"Origin", clientOrigin}, {"X-Mirelo-Token", clientToken}}, 404, "未找到", true},
      {"assets are served to GET only", false, "POST", "/assets/ui.js",
       {{"Origin", clientOrigin}, {"X-Mirelo-Token", clientToken}}, 404, "未找到", true},
      {"unknown table", false, "GET", "/assets/luts/unknown.png", {}, 404, "资源不存在", true},
      {"table path escaping its folder", false, "GET", "/assets/luts/../ui.png", {}, 404, "资源不存在", true},
      {"unknown script", false, "GET", "/assets/unknown.js", {}, 404, "未找到", true},
      {"HEAD serves no page", false, "HEAD", "/", {}, 404, "", true},
      {"camera without event", false, "GET", "/camera", {}, 404, "活动不存在", true},
      {"camera with unknown event", false, "GET", "/camera?event=nope", {}, 404, "活动不存在", true},
      {"camera with a stored event", false, "GET", "/camera?event=e1", {}, 200, "", true},
      {"upload is only a backend route", false, "POST", "/api/upload/e1_a.jpg",
       {{"Origin", clientOrigin}, {"X-Mirelo-Token", clientToken}}, 404, "未找到", true},
      {"upload without bearer", true, "POST", "/api/upload/e1_a.jpg",
       {{"Origin", backendOrigin}, {"X-Mirelo-Token", backendToken}}, 401, "未授权", true},
      {"published with a lower-case scheme", true, "GET", "/api/published",
       {{"Authorization", "bearer " + backendToken}}, 401, "未授权", true},
      {"published with a wrong token", true, "GET", "/api/published",
       {{"Authorization", "Bearer " + std::string(32, 'f')}}, 401, "未授权", true},
      {"post in backend mode needs the page token", true, "POST", "/api/publish",
       {{"Origin", backendOrigin}}, 403, "无效请求", true},
  };
  for (const auto& c : cases) {
    Program& service = c.backendMode ? *backend : *client;
    bool hostGiven = false;
    for (const auto& header : c.headers) hostGiven |= header.first == "Host";
    // A row that brings its own Host must go out with that one alone; a second Host header would
    // change what the row tests.
    const HttpReply reply = service.requestAsGiven(c.method, c.target, "", c.headers, !hostGiven);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw;
    if (!c.error.empty()) {
      // The whole body is compared, so the JSON form and the closing line feed are fixed too: 未找到
      // must arrive as {"error":"未找到"} and a line feed.
      EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
    // ServeHTTP sets the four headers together, so for the rows without them the absence of this
    // one is enough.
    EXPECT_EQ(!reply.header("x-frame-options").empty(), c.protectiveHeaders) << c.name;
    if (c.protectiveHeaders) {
      EXPECT_EQ(reply.header("cache-control"), "no-store") << c.name;
      EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.name;
      EXPECT_EQ(reply.header("x-frame-options"), "DENY") << c.name;
      EXPECT_EQ(reply.header("cross-origin-resource-policy"), "same-origin") << c.name;
    }
  }
}

TEST_F(GateTest, BearerPassesWithoutOrigin) {
  // With the right bearer the upload path skips the page checks and reaches its route.
  const auto reply = backend->requestAsGiven("POST", "/api/upload/e1_a.jpg", "x",
                                      {{"Authorization", "Bearer " + backend->token()}});
  // The body "x" is no photo, so what the route itself answers is left open. Only the statuses
  // with which the gate refuses are ruled out.
  EXPECT_NE(reply.status, 401) << reply.raw;
  EXPECT_NE(reply.status, 403) << reply.raw;
}

TEST_F(GateTest, AssetsWithTheirTypes) {
  // The exact types matter because replies carry nosniff: a browser then refuses a script or style
  // sheet whose declared type does not fit, and streaming compilation of WebAssembly requires
  // application/wasm.
  const std::pair<std::string, std::string> cases[] = {
      {"/assets/ui.js", "application/javascript; charset=utf-8"},
      {"/assets/home.js", "application/javascript; charset=utf-8"},
      {"/assets/admin.js", "application/javascript; charset=utf-8"},
      {"/assets/camera.js", "application/javascript; charset=utf-8"},
      {"/assets/full-size-worker.js", "application/javascript; charset=utf-8"},
      {"/assets/template.js", "application/javascript; charset=utf-8"},
      {"/assets/composer.js", "application/javascript; charset=utf-8"},
      {"/assets/kernels.js", "application/javascript; charset=utf-8"},
      {"/assets/kernels.wasm", "application/wasm"},
      {"/assets/tokens.css", "text/css; charset=utf-8"},
      {"/assets/controls.css", "text/css; charset=utf-8"},
      {"/assets/camera.css", "text/css; charset=utf-8"},
      {"/assets/home.css", "text/css; charset=utf-8"},
      {"/assets/admin.css", "text/css; charset=utf-8"},
      {"/assets/mirelo.svg", "image/svg+xml"},
      {"/assets/mirelo-white.svg", "image/svg+xml"},
      {"/assets/luts/NOTICE.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    const auto reply = client->get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.header("content-type"), type) << path;
  }
  // The look layers' WebAssembly module, as the build linked it.
  const auto kernels = client->get("/assets/kernels.wasm").body;
  EXPECT_EQ(kernels, testkit::readText(MIRELO_BINARY_DIR "/service/web/kernels.wasm"));
  // The explicit length is needed because the literal begins with a NUL; without it the string
  // would be empty and the comparison would fail.
  EXPECT_EQ(kernels.substr(0, 4), std::string("\0asm", 4));
  for (const char* name : {"portra-160", "pro-400h", "astia-100f", "kodachrome-64", "ektachrome-100", "hp5-400", "tri-x-400"}) {
    const auto reply = client->get(std::string("/assets/luts/") + name + ".png");
    ASSERT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    // A 512 x 512, 16-bit RGB PNG.
    ASSERT_GT(reply.body.size(), 26u);
    // Byte 0 of the PNG signature is 0x89, so the readable letters start at 1.
    EXPECT_EQ(reply.body.substr(1, 3), "PNG");
    // Width and height follow the 8-byte signature and the 4-byte length and 4-byte type of the
    // first chunk, hence offset 16. Both are big-endian: 00 00 02 00 is 2 * 256 = 512.
    EXPECT_EQ(reply.body.substr(16, 8), std::string("\0\0\x02\0\0\0\x02\0", 8)) << name;
    // Bit depth comes right after the two sizes, at 16 + 8 = 24, and the colour type at 25, where
    // 2 stands for RGB without alpha.
    EXPECT_EQ(reply.body[24], 16);
    EXPECT_EQ(reply.body[25], 2);
  }
}

TEST_F(GateTest, BrandSheetIsTheSplitSheetsInOrder) {
  const auto reply = client->get("/assets/brand.css");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.header("content-type"), "text/css; charset=utf-8");
  std::string sheets;
  // The order is part of the result: between CSS rules of equal weight the later one wins, so
  // swapping two sheets could change how the pages look. They are joined with nothing in between.
  for (const char* name : {"tokens.css", "controls.css", "camera.css", "home.css"})
    sheets += testkit::readText(std::string(MIRELO_SOURCE_DIR "/service/web/") + name);
  EXPECT_EQ(reply.body, sheets);
}

TEST_F(GateTest, WhiteLogoIsRecoloured) {
  const std::string logo = testkit::readText(MIRELO_SOURCE_DIR "/service/web/mirelo.svg");
  const auto white = client->get("/assets/mirelo-white.svg").body;
  // Without this the next check would prove nothing, since a source logo that lacks the dark
  // colour has none left after recolouring either.
  ASSERT_GT(count(logo, "#211815"), 0);
  EXPECT_EQ(count(white, "#211815"), 0);
  // White that was there before stays, and each dark spot adds one: 1 white and 3 dark in the
  // source must give 4 white.
  EXPECT_EQ(count(white, "#ffffff"), count(logo, "#ffffff") + count(logo, "#211815"));
  EXPECT_EQ(client->get("/assets/mirelo.svg").body, logo);
}

TEST_F(GateTest, PagesCarryTheTokenAndTheirPolicy) {
  // The policies are compared as whole strings, so the order of directives counts too. Here
  // 'wasm-unsafe-eval' lets the page compile WebAssembly without also allowing eval() of
  // JavaScript, and blob: under worker-src admits workers started from blob URLs.
  const std::string shooting =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; img-src 'self' data: blob:; "
      "media-src 'self' blob:; frame-src 'self' blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'";
  const std::string home =
      "default-src 'self'; script-src 'self'; img-src 'self'; frame-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'self'";
  // frame-ancestors does not fall back to default-src, so the ban on framing has to be spelled
  // out.
  const std::string admin =
      "default-src 'self'; script-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self'; frame-ancestors 'none'";
  struct Case {
    Program* service;
    std::string target, file, policy;
  };
  const Case cases[] = {
      {client, "/", "client.html", home},
      {client, "/standalone", "camera.html", shooting},
      {client, "/camera?event=e1", "camera.html", shooting},
      {backend, "/", "admin.html", admin},
  };
  for (const auto& c : cases) {
    const auto reply = c.service->get(c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("content-security-policy"), c.policy) << c.target;
    std::string expected = testkit::readText(std::string(MIRELO_SOURCE_DIR "/service/web/") + c.file);
    // A page that lost its placeholder would still equal its source below while carrying no token,
    // so its presence is required first.
    ASSERT_GT(count(expected, "__TOKEN__"), 0) << c.file;
    // Replaces the placeholder wherever it occurs; 9 is its length. The search restarts from the
    // beginning each time and ends because the token does not contain the placeholder.
    for (auto at = expected.find("__TOKEN__"); at != std::string::npos; at = expected.find("__TOKEN__"))
      expected.replace(at, 9, c.service->token());
    EXPECT_EQ(reply.body, expected) << c.target;
  }
}

TEST_F(GateTest, ServerAnswersMalformedRequestsItself) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::string host = "Host: " + client->host() + "\r\n";
  // The row without Host tells who answered: had it reached ServeHTTP, the host comparison would
  // have given 403, not 400.
  const Case cases[] = {
      {"garbage request line", "NOT HTTP\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /api/ready HTTP/1.1\r\n\r\n", 400},
      {"bad escape in the path", "GET /api/%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"oversized header", "GET /api/ready HTTP/1.1\r\n" + host + "X-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    const auto reply = testkit::parseReply(testkit::exchangeRaw(client->port(), c.bytes));
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.raw.substr(0, 200);
  }
  // One connection carries several requests.
  const std::string ready = "GET /api/ready HTTP/1.1\r\n" + host + "\r\n";
  // The three requests are sent in one go, without waiting for replies. HTTP/1.1 keeps a
  // connection open by default, so the last one asks for it to be closed.
  const auto raw = testkit::exchangeRaw(client->port(), ready + ready + "GET /api/ready HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(count(raw, "HTTP/1.1 204"), 3) << raw;
}

// ---- Start-up -------------------------------------------------------------------------------------

TEST(StartUp, DamagedStateFileStopsTheServiceAndIsLeftAlone) {
  // In turn: cut-off JSON, a wrong top-level type, events that are no array, an id that is no
  // string, a second value after the first, and a byte that cannot occur in UTF-8. The middle ones
  // are valid JSON, so parsing alone is not enough to refuse them.
  const std::string contents[] = {"{", "[]", R"({"events":{}})", R"({"events":[{"id":5}]})", "{} {}", "\xff"};
  for (const auto& content : contents) {
    const testkit::TempDir scratch("mirelo-start-");
    const std::string dir = scratch.path();
    writeFile(dir + "/state.json", content);
    Program service(serviceOptions(MIRELO_SERVICE_BIN, dir, {}, false));
    EXPECT_EQ(service.waitExit(), 1) << content;
    EXPECT_EQ(testkit::readText(dir + "/state.json"), content);
    EXPECT_NE(service.log().find("json"), std::string::npos) << service.log();
  }
}

TEST(StartUp, FreshStartLogsAndPreparesTheDataDirectory) {
  const testkit::TempDir scratch("mirelo-home-");
  const std::string home = scratch.path();
  struct Case {
    std::map<std::string, std::string> env;
    std::string binary, dir, mode;
  };
  // The first row takes the folder from XDG_CONFIG_HOME. The second sets it to an empty value,
  // which must lead to .config under HOME rather than to a path starting at "/Mirelo".
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", home + "/xdg"}}, MIRELO_SERVICE_BIN, home + "/xdg/Mirelo/client", "client"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", home}}, MIRELO_BACKEND_BIN, home + "/.config/Mirelo/backend", "backend"},
  };
  for (const auto& c : cases) {
    // An empty value counts as unset, so the default directory is used.
    auto env = c.env;
    // The folder home + "/ignored" handed over below must lose to this empty value; otherwise the
    // directories checked further down would not exist.
    env["MIRELO_DATA"] = "";
    Program service(serviceOptions(c.binary, home + "/ignored", env));
    ASSERT_EQ(service.get("/api/ready").status, 204) << service.log();
    // regex_match has to cover the whole log, so this one line must be all that was written, and
    // the ready request made just before must not have been logged.
    const std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Mirelo " + c.mode + " http://127\\.0\\.0\\.1:" +
                          std::to_string(service.port()) + "\n$");
    EXPECT_TRUE(std::regex_match(service.log(), line)) << service.log();
    for (const auto& folder : {c.dir, c.dir + "/photos", c.dir + "/outbox"}) {
      struct stat info{};
      ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
      // The mask drops the file type bits that st_mode also holds, leaving the permissions: owner
      // only.
      EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_FALSE(fs::exists(c.dir + "/state.json"));  // nothing is written until something changes
    // Only the backend stores its token; the client makes a new one at each start, as
    // ClientTokenChangesAtEveryStart checks.
    EXPECT_EQ(fs::exists(c.dir + "/token"), c.mode == "backend");
  }
}

TEST(StartUp, PortTakenEndsTheProcess) {
  Program first(serviceOptions(MIRELO_SERVICE_BIN));
  const std::string port = std::to_string(first.port());
  Program second(serviceOptions(MIRELO_SERVICE_BIN, {}, {{"MIRELO_PORT", port}}, false));
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.log().find("127.0.0.1:" + port), std::string::npos) << second.log();
  // The failed second start must not have disturbed the program that holds the port.
  EXPECT_EQ(first.get("/api/ready").status, 204);
}

TEST(StartUp, BackendTokenFile) {
  struct Case {
    // nullopt means that no file is there, which is a different case from "", a file that exists
    // but is empty.
    std::optional<std::string> stored;
    bool kept;  // whether the stored content is the token
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"0123456789abcdef0123456789abcdef", true},
      {"with-line-feed\n", true},  // used verbatim
      {"", false},                 // an empty token would open every check; a new one is made
  };
  for (const auto& c : cases) {
    const testkit::TempDir scratch("mirelo-token-");
    const std::string dir = scratch.path();
    if (c.stored) writeFile(dir + "/token", *c.stored);
    Program service(serviceOptions(MIRELO_BACKEND_BIN, dir));
    const std::string token = testkit::readText(dir + "/token");
    if (c.kept) {
      EXPECT_EQ(token, *c.stored);
    } else {
      // The mode is checked only for a token the program made itself; that of a file written by
      // the test depends on the umask.
      EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{32}$"))) << token;
      struct stat info{};
      ASSERT_EQ(stat((dir + "/token").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // The page carries the token in use, so this ties the file's content to what the running
    // program really checks against.
    EXPECT_NE(service.get("/").body.find(token), std::string::npos);
  }
}

TEST(StartUp, ClientTokenChangesAtEveryStart) {
  const testkit::TempDir scratch("mirelo-restart-");
  const std::string dir = scratch.path();
  std::string first, second;
  {
    // The inner block ends the first program before the second starts in the same directory, which
    // makes this a restart and not two services side by side.
    Program service(serviceOptions(MIRELO_SERVICE_BIN, dir));
    first = service.token();
  }
  {
    Program service(serviceOptions(MIRELO_SERVICE_BIN, dir));
    second = service.token();
  }
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(dir + "/token"));
}

TEST(Shutdown, TermAndIntEndWithStatusZero) {
  for (int number : {SIGTERM, SIGINT}) {
    Program service(serviceOptions(MIRELO_SERVICE_BIN));
    service.signal(number);
    // A signal left to its default action would kill the process, which is no normal exit; status
    // 0 therefore shows that the program handles both signals and ends by itself.
    EXPECT_EQ(service.waitExit(), 0) << number;
  }
}

}  // namespace
}  // namespace mirelo

namespace mirelo {
namespace {

// A data directory that can no longer be written: the change is refused with 500 and a later
// read still shows the state as it was.
TEST(FailedWrite, LeavesTheStateAsItWas) {
  const testkit::TempDir scratch("mirelo-readonly-");
  const std::string dir = scratch.path();
  writeFile(dir + "/state.json", kSeededState);
  Program service(serviceOptions(MIRELO_SERVICE_BIN, dir));
  const std::string before = service.get("/api/state").body;
  // Makes sure the seeded event was loaded, so that "unchanged" below is not merely two equally
  // empty answers.
  ASSERT_NE(before.find("\"e1\""), std::string::npos) << before;
  // The immutable attribute binds root as well, which permission bits would not. Setting it needs
  // privileges and a file system that supports it, hence the skip.
  testkit::Immutable frozen(dir);
  if (!frozen.applied()) GTEST_SKIP() << "chattr unavailable";
  // A 1 x 1 PNG.
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  const auto reply = service.post("/api/events/add-papers",
                                  R"({"sourceEventId":"","targetEventId":"e1","papers":[{"id":"p1","name":"n","data":")" + png +
                                      R"(","version":""}]})");
  // Lifted before the checks, so that the reads below and the removal of the directory meet an
  // ordinary folder again.
  frozen.release();
  EXPECT_EQ(reply.status, 500) << reply.raw;
  // The running service's answer and the file are checked separately, because a change kept in
  // memory after a failed write would show only in the first.
  EXPECT_EQ(service.get("/api/state").body, before);
  EXPECT_EQ(testkit::readText(dir + "/state.json"), kSeededState);
  service.stop();
}

}  // namespace
}  // namespace mirelo
