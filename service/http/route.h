// What every route is built from: the service's constant setup, the route table's entry, the
// reading of a JSON request body and the fixed error answers several routes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"
#include "json.h"
#include "log.h"

namespace mirelo {

enum class Mode { Client, Backend };

// Constant after start: where the data lies and who may talk to the service.
struct Site {
  Mode mode = Mode::Client;
  std::string dir;
  std::string host;    // "127.0.0.1:" + port; the only accepted Host
  std::string origin;  // "http://" + host; the only accepted Origin of a POST
  std::string token;
  std::string workbenchOrigin;

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
  bool backend() const { return mode == Mode::Backend; }
};

class App;

// One line of the route table. The gate answers a request with the first route whose method,
// path and mode match it.
struct Route {
  // "GET", "POST", or empty for any method.
  std::string_view method;
  // The whole path, or its beginning when `match` is Prefix.
  std::string_view path;
  enum class Match { Exact, Prefix } match = Match::Exact;
  // What the caller presents, beyond the right Host, before the handler runs; the gate answers
  // a caller without it and the handler never sees the request.
  enum class Credentials {
    // Nothing. A POST still needs the page token (a write comes from a page), so a row for any
    // method can say None for its reads.
    None,
    // The page's own Origin and its request token in X-Mirelo-Token: what the served pages send.
    // Refused with 403 "无效请求".
    PageToken,
    // "Authorization: Bearer " and the backend's request token (the sync key): booths calling
    // their backend from other machines. Asked of every method on the row's path. Refused with
    // 401 "未授权".
    SyncKey,
    // No route uses it yet, so the gate refuses it always (401 "未授权"). It will check a key
    // that the backend issued to one booth (Authorization: Bearer), so that one booth's access
    // ends without changing the others' keys.
    BoothKey,
    // The token in the path of a guest's share page (/s/<token>). The gate admits every caller;
    // the handler checks the token against the shares made and not revoked, which only it knows,
    // and answers unknown, expired and revoked tokens alike. The front passes those pages to
    // everyone.
    ShareToken,
    // "Authorization: Bearer " and a trigger key made in the shooting page's settings and not
    // revoked: a remote or a button panel on the booth's machine. The page's token does not
    // stand in for it. Refused with 401 "未授权".
    TriggerKey,
  } credentials = Credentials::None;
  // Whether the gate holds the state lock (Store) around the handler.
  enum class Lock { None, Store } lock = Lock::None;
  // The programs that serve the route.
  enum class Modes { Both, Client, Backend } modes = Modes::Both;
  void (*handler)(App& app, Request& request, Response& response) = nullptr;

  bool matches(std::string_view requestMethod, std::string_view requestPath, Mode mode) const {
    if (!method.empty() && method != requestMethod) return false;
    return matchesPath(requestPath, mode);
  }
  // The path and mode alone, whatever the method.
  bool matchesPath(std::string_view requestPath, Mode mode) const {
    if (modes == Modes::Client && mode != Mode::Client) return false;
    if (modes == Modes::Backend && mode != Mode::Backend) return false;
    return match == Match::Exact ? requestPath == path : requestPath.starts_with(path);
  }
  // Whether callers on other machines may reach the route (the backend's front passes it).
  bool remote() const {
    return credentials == Credentials::SyncKey || credentials == Credentials::BoothKey ||
           credentials == Credentials::ShareToken;
  }
};

// Reads the request body through a guard of `limit` bytes and decodes its first JSON value into
// `target`. The caller turns a failure into its own error reply.
template <class Record>
[[nodiscard]] bool readJSON(Request& request, Record& target, std::int64_t limit) {
  boost::json::value parsed;
  {
    // The body goes before the record is filled, so a large request is held twice at most.
    std::string body;
    if (!request.readBody(limit, body) || !parseFirstValue(body, parsed).ok()) return false;
  }
  Record result{};
  if (!decodeValue(parsed, result)) return false;
  target = std::move(result);
  return true;
}

// The fixed answers.
inline void replyNotFound(Response& response) { response.error(404, "未找到"); }
inline void replyUnknownRoute(Response& response) { response.error(404, "接口不存在"); }
inline void replyMethodNotAllowed(Response& response) { response.error(405, "方法不支持"); }
inline void replyMissingEvent(Response& response) { response.error(404, "活动不存在"); }
inline void replyMissingPhoto(Response& response) { response.error(404, "照片不存在"); }
inline void replyBadEventID(Response& response) { response.error(400, "活动编号无效"); }
inline void replyBadPhotoID(Response& response) { response.error(400, "照片编号无效"); }
// A failure of the service itself: the page gets a fixed text, the log the detail.
inline void replyFailure(Response& response, const Status& status, std::string_view text = "服务内部错误") {
  logLine(std::string(text) + ": " + status.error);
  response.error(500, text);
}

// The answer to a failed operation: its kind chooses the status and its text is the message,
// except for a failure of the service itself (IOError or no particular kind), answered as
// replyFailure does with `internal`.
inline void replyError(Response& response, const Status& status, std::string_view internal = "服务内部错误") {
  switch (status.code) {
    case StatusCode::NotFound: return response.error(404, status.error);
    case StatusCode::InvalidArgument: return response.error(400, status.error);
    case StatusCode::Conflict: return response.error(409, status.error);
    case StatusCode::Unauthenticated: return response.error(401, status.error);
    case StatusCode::Unavailable: return response.error(503, status.error);
    case StatusCode::Refused: return response.error(static_cast<unsigned>(status.answer), status.error);
    case StatusCode::Ok:
    case StatusCode::Failed:
    case StatusCode::IOError: break;
  }
  replyFailure(response, status, internal);
}

}  // namespace mirelo
