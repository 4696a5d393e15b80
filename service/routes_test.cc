// The route table: every line reachable, and requests answered by the line they match, in the
// table's order, with the fixed answers for the methods and paths no line serves.
#include <gtest/gtest.h>

#include "app.h"
#include "testing/in_process.h"

namespace mirelo {
namespace {

using testkit::InProcessService;

// Whether `earlier` answers every request that `later` would: then `later` is never reached.
bool shadows(const Route& earlier, const Route& later) {
  // An empty method covers a later line of any method, while a GET line covers only another GET
  // line.
  const bool method = earlier.method.empty() || earlier.method == later.method;
  const bool modes = earlier.modes == Route::Modes::Both || earlier.modes == later.modes;
  // An exact line hides only an exact line of the same path, since a prefix line also takes longer
  // paths. A prefix line hides both kinds: "/api/x/" covers "/api/x/y", exact or prefix.
  const bool path = earlier.match == Route::Match::Exact
                        ? later.match == Route::Match::Exact && later.path == earlier.path
                        : later.path.starts_with(earlier.path);
  return method && modes && path;
}

// Each line is compared only with those before it, so swapping two lines can turn a pass into a
// failure. EXPECT rather than ASSERT lets one run list every hidden pair.
TEST(RouteTable, EveryLineIsReachable) {
  const auto& routes = App::routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_NE(routes[i].handler, nullptr) << routes[i].path;
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_FALSE(shadows(routes[j], routes[i])) << routes[i].method << " " << routes[i].path << " is hidden by "
                                                   << routes[j].method << " " << routes[j].path;
  }
}

TEST(RouteTable, MethodsAndPathsAnsweredThroughTheTable) {
  const InProcessService client(Mode::Client);
  const InProcessService backend(Mode::Backend);
  struct Case {
    bool backendMode;
    std::string method, target, body;
    int status;
    std::string error;  // "" when the answer is not an error
  };
  // Rows that differ in one thing pin the order of the checks: a POST to /api/events/elsewhere
  // expects 404 with "{}" but 400 with "[", so the body has to be parsed before the name is
  // refused. /api/cloud/elsewhere expects 401, so the login is asked for before an unknown name
  // matters.
  const Case cases[] = {
      {false, "GET", "/api/state", "", 200, ""},
      {true, "GET", "/api/state", "", 200, ""},
      {false, "GET", "/api/preferences", "", 200, ""},
      {false, "DELETE", "/api/preferences", "", 405, "方法不支持"},
      {false, "GET", "/api/events/add-papers", "", 405, "方法不支持"},
      {false, "POST", "/api/events/elsewhere", "{}", 404, "接口不存在"},
      {false, "POST", "/api/events/elsewhere", "[", 400, "相纸导入数据无效"},
      {false, "POST", "/api/events/add-papers", "{\"papers\":[{\"id\":\"a b\"}]}", 400, "相纸格式无效"},
      {false, "POST", "/api/events/import-papers", "{\"sourceEventId\":\"none\"}", 404, "来源活动不存在，请先下载该活动"},
      {false, "GET", "/api/usb/start", "", 404, "未找到"},
      {false, "GET", "/api/account/elsewhere", "", 404, "接口不存在"},
      {false, "POST", "/api/cloud/elsewhere", "", 401, "请先在首页登录 Norvane 工作台"},
      {false, "GET", "/api/cloud/album", "", 401, "请先在首页登录 Norvane 工作台"},
      {false, "GET", "/api/historyless", "", 404, "接口不存在"},
      {false, "GET", "/api/history/image/none.jpg", "", 404, "照片不存在"},
      {false, "GET", "/api/papers?event=none", "", 404, "活动不存在"},
      {false, "GET", "/api/published", "", 404, "未找到"},
      {false, "POST", "/api/publish", "{}", 404, "未找到"},
      {true, "POST", "/api/sync", "{}", 404, "未找到"},
      {true, "POST", "/api/photo?event=none", "", 404, "活动不存在"},
      {false, "GET", "/nowhere", "", 404, "未找到"},
  };
  for (const auto& c : cases) {
    const InProcessService& service = c.backendMode ? backend : client;
    const auto reply = service.request(c.method, c.target, c.body);
    const std::string what = (c.backendMode ? "backend " : "client ") + c.method + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body;
    if (!c.error.empty()) {
      // The whole body is compared, line feed included, so an extra key fails the row. The
      // expected text goes in unescaped; one with a quote or backslash would have to be given in
      // its escaped form.
      EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n") << what;
    }
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY") << what;
  }
}

}  // namespace
}  // namespace mirelo
