// Faults an operator meets at a booth or a backend, each against the real program: a data folder
// that refuses writes, bytes that are not text where a name belongs, a print system that is not
// running, and a photo store configuration that is wrong or unsafe.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;
namespace json = boost::json;

constexpr std::string_view kSecret = "s3cr3t-never-logged";

const std::string kReport = json::serialize(json::object{{"boothId", "booth-1"}, {"name", "大厅"}});

// The settings of an S3 store, as lines of photo-store.conf, with the endpoint line given.
std::string storeConf(const std::string& endpoint, const std::string& more = {}) {
  return "MIRELO_PHOTO_STORE=s3\n" + endpoint + "\nMIRELO_S3_BUCKET=photos\nMIRELO_S3_ACCESS_KEY=key\n" +
         "MIRELO_S3_SECRET_KEY=" + std::string(kSecret) + "\n" + more;
}

TEST(Faults, EachAnsweredPlainly) {
  struct Case {
    const char* what;
    bool backend = false;
    std::map<std::string, std::string> env = {};
    // photo-store.conf in the data folder (backend), root's and for root alone.
    std::string conf = {};
    // The request, with the sync key as bearer on a backend; none when the program must not start.
    std::string method = {}, target = {}, body = {};
    int status = 0;
    // In the answer's body, or, for a program that must not start, in its log.
    std::string says = {};
    // Made to happen just before the request, undone after it.
    bool readOnlyData = false;
    // What must hold afterwards.
    std::function<void(Program&)> after = {};
  };
  const auto noBooths = [](Program& backend) {
    const auto reply = backend.get("/api/fleet");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(json::parse(reply.body).at("booths").as_array().empty()) << reply.body;
    backend.restart();
    EXPECT_TRUE(json::parse(backend.get("/api/fleet").body).at("booths").as_array().empty());
  };
  const auto logSays = [](std::string text) {
    return [text](Program& program) { EXPECT_NE(program.log().find(text), std::string::npos) << program.log(); };
  };
  const Case cases[] = {
      {.what = "a report the backend could not store is not shown",
       .backend = true,
       .method = "POST",
       .target = "/api/report",
       .body = kReport,
       .status = 500,
       .readOnlyData = true,
       .after = noBooths},
      {.what = "paper count of a printer name that is not UTF-8",
       .method = "GET",
       .target = "/api/printer/paper?printer=%FF%FE",
       .status = 400,
       .says = "打印机名称无效"},
      {.what = "device check of a printer name that is not UTF-8",
       .method = "GET",
       .target = "/api/device-check?printer=%FF%FE",
       .status = 400,
       .says = "打印机名称无效"},
      {.what = "device check of a printer name with a slash",
       .method = "GET",
       .target = "/api/device-check?printer=a%2Fb",
       .status = 400,
       .says = "打印机名称无效"},
      {.what = "device check with the print system down",
       .env = {{"CUPS_SERVER", "127.0.0.1:1"}},
       .method = "GET",
       .target = "/api/device-check?printer=Booth_Printer",
       .status = 200,
       .says = "Booth_Printer：打印服务未运行，请启动 CUPS 打印服务后重试"},
      {.what = "store endpoint with a user and password",
       .backend = true,
       .conf = storeConf("MIRELO_S3_ENDPOINT=https://u:" + std::string(kSecret) + "@store.example"),
       .says = "MIRELO_S3_ENDPOINT: no user or password in the address"},
      {.what = "store endpoint in plain http to another machine",
       .backend = true,
       .conf = storeConf("MIRELO_S3_ENDPOINT=http://192.0.2.7:7480"),
       .says = "MIRELO_S3_ENDPOINT: plain http only to this machine"},
      {.what = "plain http to another machine when the operator says so",
       .backend = true,
       .conf = storeConf("MIRELO_S3_ENDPOINT=http://192.0.2.7:7480", "MIRELO_S3_ALLOW_INSECURE_HTTP=yes\n"),
       .method = "GET",
       .target = "/api/ready",
       .status = 204,
       .after = logSays("photos go to http://192.0.2.7:7480/photos\n")},
      {.what = "quoted values, comments and blank lines, as systemd reads them",
       .backend = true,
       .conf = "# the bucket of the hall\n\n; and its gateway\n" +
               storeConf("MIRELO_S3_ENDPOINT = \"http://[::1]:7480\"  ", "MIRELO_S3_REGION='eu-1'\n"),
       .method = "GET",
       .target = "/api/ready",
       .status = 204,
       .after = logSays("photos go to http://[::1]:7480/photos\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    auto options = Program::service(c.backend ? MIRELO_BACKEND_BIN : MIRELO_SERVICE_BIN, (root / "data").string());
    fs::create_directories(options.dataDir);
    options.env = c.env;
    if (!c.conf.empty()) {
      writeText(root / "data" / "photo-store.conf", c.conf);
      fs::permissions(root / "data" / "photo-store.conf", fs::perms::owner_read | fs::perms::owner_write);
    }
    options.waitReady = !c.method.empty();
    Program program(std::move(options));
    if (c.method.empty()) {
      EXPECT_EQ(program.waitExit(), 1);
      EXPECT_NE(program.log().find(c.says), std::string::npos) << program.log();
    } else {
      std::optional<Immutable> frozen;
      if (c.readOnlyData) {
        frozen.emplace(program.dataDir());
        if (!frozen->applied()) {
          ADD_FAILURE() << "cannot make the data folder read-only here (chattr +i)";
          continue;
        }
      }
      const Headers headers = c.backend ? Headers{{"Authorization", "Bearer " + program.token()},
                                                  {"Content-Type", "application/json"}}
                                        : Headers{};
      const auto reply = c.backend ? program.requestAsGiven(c.method, c.target, c.body, headers)
                                   : program.request(c.method, c.target, c.body);
      if (frozen) frozen->release();
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_NE(reply.body.find(c.says), std::string::npos) << reply.body;
      if (c.after) c.after(program);
    }
    EXPECT_EQ(program.log().find(kSecret), std::string::npos) << "a key in the log: " << program.log();
  }
}

}  // namespace
}  // namespace mirelo
