// The route table: every line reachable, and requests answered by the line they match, in the
// table's order, with the fixed answers for the methods and paths no line serves.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app.h"
#include "pages.h"
#include "testing/in_process.h"

namespace mirelo {
namespace {

using testkit::InProcessService;
using Needed = Route::Credentials;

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

// A request that the row answers: its method (a POST for a row of any method) and its path, with
// a name appended to a beginning.
struct RowRequest {
  std::string method, target;
};
RowRequest requestFor(const Route& route) {
  std::string target(route.path);
  if (route.match == Route::Match::Prefix) target += target.ends_with("/") ? "x.jpg" : "/x";
  return {route.method.empty() ? "POST" : std::string(route.method), target};
}

TEST(RouteTable, EveryRowAsksItsCredentials) {
  const InProcessService client(Mode::Client);
  const InProcessService backend(Mode::Backend);
  const Site anySite{.origin = "http://127.0.0.1:1", .token = "t"};
  const auto refusal = [&](Needed needed) { return refusalOf(needed, anySite, {}).value(); };
  for (const auto& route : App::routes()) {
    for (const Mode mode : {Mode::Client, Mode::Backend}) {
      if (!route.matchesPath(route.path, mode)) continue;
      const InProcessService& service = mode == Mode::Backend ? backend : client;
      auto [method, target] = requestFor(route);
      // A row that needs nothing still keeps writes to the pages: a POST needs the page token.
      const Needed needed =
          route.credentials == Needed::None && method == "POST" ? Needed::PageToken : route.credentials;
      // A row whose gate admits everyone checks what it needs itself (the share page's token).
      if (!refusalOf(needed, anySite, {})) continue;
      const std::string what = std::string(route.method) + " " + target + (mode == Mode::Backend ? " (backend)" : "");
      // The page's own headers do not stand in for a key.
      const testkit::Headers pageHeaders = {{"Origin", "http://" + service.host()}, {"X-Mirelo-Token", service.token()}};
      std::vector<testkit::Headers> attempts = {{}, {{"X-Mirelo-Token", service.token()}}, {{"Origin", "http://" + service.host()}}};
      if (needed != Needed::PageToken) attempts.push_back(pageHeaders);
      for (const auto& headers : attempts) {
        const auto reply = service.requestAsGiven(method, target, "", headers);
        EXPECT_EQ(reply.status, static_cast<int>(refusal(needed).status)) << what << "\n" << reply.raw;
        EXPECT_EQ(reply.body, "{\"error\":\"" + std::string(refusal(needed).error) + "\"}\n") << what;
      }
      if (needed == Needed::SyncKey) {
        // A key guards its path for every method.
        const auto reply = service.requestAsGiven("GET", target + "?probe", "");
        EXPECT_EQ(reply.status, 401) << "GET " << target;
      }
    }
  }
}

TEST(RouteTable, RefusalsOfEachCredential) {
  const Site site{.origin = "http://127.0.0.1:8768", .token = "0123456789abcdef0123456789abcdef"};
  const std::string bearer = "Bearer " + site.token, lowerCaseBearer = "bearer " + site.token;
  struct Case {
    Needed needed;
    Presented presented;
    std::optional<unsigned> status;  // none: admitted
  };
  const Case cases[] = {
      {Needed::None, {}, std::nullopt},
      {Needed::PageToken, {.origin = site.origin, .pageToken = site.token}, std::nullopt},
      {Needed::PageToken, {.origin = site.origin, .pageToken = "0123456789abcdef0123456789abcdeF"}, 403},
      {Needed::PageToken, {.origin = "http://127.0.0.1:1", .pageToken = site.token}, 403},
      {Needed::PageToken, {.authorization = bearer}, 403},
      {Needed::SyncKey, {.authorization = bearer}, std::nullopt},
      {Needed::SyncKey, {.authorization = lowerCaseBearer}, 401},
      {Needed::SyncKey, {.origin = site.origin, .pageToken = site.token}, 401},
      // Until a route checks it, nothing a caller presents opens this.
      {Needed::BoothKey, {}, 401},
      {Needed::BoothKey, {.origin = site.origin, .pageToken = site.token, .authorization = bearer}, 401},
      // The share page's handler checks the token in its path; the gate admits everyone.
      {Needed::ShareToken, {}, std::nullopt},
      {Needed::ShareToken, {.authorization = lowerCaseBearer}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refusal = refusalOf(c.needed, site, c.presented);
    ASSERT_EQ(refusal.has_value(), c.status.has_value()) << static_cast<int>(c.needed) << " " << c.presented.authorization;
    if (refusal) {
      EXPECT_EQ(refusal->status, *c.status) << static_cast<int>(c.needed);
    }
  }
  EXPECT_EQ(refusalOf(Needed::BoothKey, site, {})->error, "未授权");
  // A trigger key is the trigger keys' to judge; the page's token is no such key.
  const auto triggerKeys = [](std::string_view authorization) { return authorization == "Bearer remote"; };
  EXPECT_FALSE(refusalOf(Needed::TriggerKey, site, {.authorization = "Bearer remote"}, triggerKeys).has_value());
  EXPECT_EQ(refusalOf(Needed::TriggerKey, site, {.authorization = "Bearer other"}, triggerKeys)->status, 401u);
  EXPECT_EQ(refusalOf(Needed::TriggerKey, site, {.origin = site.origin, .pageToken = site.token}, triggerKeys)->error, "未授权");
  EXPECT_EQ(refusalOf(Needed::TriggerKey, site, {.authorization = bearer}, triggerKeys)->status, 401u);
  EXPECT_EQ(refusalOf(Needed::TriggerKey, site, {.authorization = "Bearer remote"})->status, 401u) << "no keys known";
}

// The backend's nginx front passes to everyone exactly the routes that callers on other machines
// may use, and keeps the rest to the administrator.
TEST(RouteTable, FrontPassesExactlyTheRemoteRoutes) {
  const std::string front = testkit::readText(MIRELO_SOURCE_DIR "/tools/backend-front/mirelo-backend.conf.template");
  const std::regex location(R"(\n\s*location\s+(=|\^~)?\s*(\S+)\s*\{([^}]*)\})");
  std::set<std::pair<bool, std::string>> passed;  // (prefix, path)
  int restricted = 0;
  for (std::sregex_iterator it(front.begin(), front.end(), location), end; it != end; ++it) {
    const std::string kind = (*it)[1], path = (*it)[2], body = (*it)[3];
    if (body.find("deny all") != std::string::npos) {
      ++restricted;
      continue;
    }
    ASSERT_FALSE(kind.empty()) << path << ": a public location names its path exactly or as a plain beginning";
    passed.insert({kind == "^~", path});
  }
  EXPECT_EQ(restricted, 1) << "the administrator's location";
  std::set<std::pair<bool, std::string>> remote;
  for (const auto& route : App::routes())
    if (route.remote()) remote.insert({route.match == Route::Match::Prefix, std::string(route.path)});
  EXPECT_FALSE(remote.empty());
  EXPECT_EQ(passed, remote);
}

// Every file the build embeds, but the documents, is served under /assets/ with its type.
TEST(RouteTable, EveryBuiltInFileButTheDocumentsIsAnAsset) {
  const InProcessService client(Mode::Client);
  for (const auto& [file, bytes] : builtinPages()) {
    const std::string target = "/assets/" + file.substr(std::string_view("web/").size());
    const auto reply = client.get(target);
    if (file.ends_with(".html")) {
      EXPECT_EQ(reply.status, 404) << target;
      continue;
    }
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, bytes) << target;
    EXPECT_FALSE(reply.header("Content-Type").empty()) << target;
  }
}

}  // namespace
}  // namespace mirelo
