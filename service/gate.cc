// ServeHTTP: the fixed order in which every request is admitted, authorised and dispatched. What
// each path needs and who answers it is the route table's (routes.cc).
#include "app.h"

namespace mirelo {

namespace {

using Needed = Route::Credentials;

const Route* routeFor(std::string_view method, std::string_view path, Mode mode) {
  for (const auto& route : App::routes())
    if (route.matches(method, path, mode)) return &route;
  return nullptr;
}

// What the request must present. A key guards its path for every method, so a caller without
// it learns nothing of which methods are served there.
Needed credentialsFor(const Route* route, std::string_view method, std::string_view path, Mode mode) {
  for (const auto& keyed : App::routes())
    if (keyed.remote() && keyed.matchesPath(path, mode)) return keyed.credentials;
  const Needed asked = route ? route->credentials : Needed::None;
  // A POST proves that it comes from a page before it learns that nothing is there.
  return asked == Needed::None && method == "POST" ? Needed::PageToken : asked;
}

}  // namespace

std::optional<Refusal> refusalOf(Needed needed, const Site& site, const Presented& presented,
                                 const std::function<bool(std::string_view)>& triggerKey) {
  switch (needed) {
    case Needed::None:
      return std::nullopt;
    case Needed::PageToken:
      if (presented.origin == site.origin && sameSecret(presented.pageToken, site.token)) return std::nullopt;
      return Refusal{403, "无效请求"};
    case Needed::SyncKey:
      if (sameSecret(presented.authorization, "Bearer " + site.token)) return std::nullopt;
      return Refusal{401, "未授权"};
    case Needed::BoothKey:
      return Refusal{401, "未授权"};
    case Needed::ShareToken:
      // The token is in the path and only the share ledger knows it: the route's handler checks
      // it, and answers every token that leads nowhere with one and the same page.
      return std::nullopt;
    case Needed::TriggerKey:
      if (triggerKey && triggerKey(presented.authorization)) return std::nullopt;
      return Refusal{401, "未授权"};
  }
  return Refusal{403, "无效请求"};
}

void App::ServeHTTP(Request& request, Response& response) {
  const std::string& path = request.path();
  const auto method = request.method();

  // An absolute-form target names the host a second time; both must be ours.
  const std::string& authority = request.targetAuthority();
  if (request.header("Host") != site_.host || (!authority.empty() && authority != site_.host)) {
    response.error(403, "无效主机");
    return;
  }
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Cross-Origin-Resource-Policy", "same-origin");

  const Route* route = routeFor(method, path, site_.mode);
  const std::string origin = request.header("Origin"), pageToken = request.header("X-Mirelo-Token"),
                    authorization = request.header("Authorization");
  if (const auto refusal = refusalOf(credentialsFor(route, method, path, site_.mode), site_,
                                     {.origin = origin, .pageToken = pageToken, .authorization = authorization},
                                     [this](std::string_view presented) { return triggers_.acceptsKey(presented); })) {
    response.error(refusal->status, refusal->error);
    return;
  }
  if (!route) {
    replyNotFound(response);
    return;
  }
  if (route->lock == Route::Lock::Store) {
    std::lock_guard lock(store_.mutex());
    // No answer from a state that may be out of date: another node may have changed it.
    if (!store_.available().ok()) return replyError(response, store_.available());
    route->handler(*this, request, response);
  } else {
    route->handler(*this, request, response);
  }
}

}  // namespace mirelo
