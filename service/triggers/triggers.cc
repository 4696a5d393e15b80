/*
 * Answers the settings' requests about triggers and turns a press sent over HTTP into the same
 * callback that the button reader is given. Handlers that take a body parse it first and answer
 * 400 if that fails, before any state changes. A new mapping passes through check, file and reader
 * in that order, and the state reply then reads it back from the reader. `saveMu_` covers the file
 * write, the stored error text and the handover to the reader.
 */
#include "triggers.h"

#include "json.h"
#include "log.h"

namespace mirelo {

namespace {

constexpr std::int64_t kTriggerMapBodyLimit = 16 * 1024;

// Failure is not fatal: the reason goes to both `error` and the log, and the caller gets an empty
// map.
TriggerMap storedMap(const std::string& path, std::string& error) {
  auto map = readTriggerMap(path);
  if (map) return std::move(*map);
  error = map.error();
  logLine("triggers: " + error + "; starting with no buttons");
  return {};
}

struct TriggerMapBody {
  static constexpr bool jsonRecord = true;
  std::vector<TriggerBinding> bindings;
  template <class V>
  void fields(V& v) {
    v("bindings", bindings);
  }
};

struct TriggerState {
  static constexpr bool jsonRecord = true;
  std::vector<TriggerDevice> devices;
  std::vector<TriggerBinding> bindings;
  std::string mapError;
  std::vector<TriggerKeyInfo> keys;
  template <class V>
  void fields(V& v) {
    v("devices", devices);
    v("bindings", bindings);
    v("mapError", mapError);
    v("keys", keys);
  }
};

struct FiredAction {
  static constexpr bool jsonRecord = true;
  std::string action;
  template <class V>
  void fields(V& v) {
    v("action", action);
  }
};

struct KeyId {
  static constexpr bool jsonRecord = true;
  std::string id;
  template <class V>
  void fields(V& v) {
    v("id", id);
  }
};

// How a press through HTTP is named on the news, where a button's device name stands.
constexpr std::string_view kHttpTriggerDevice = "HTTP";

}  // namespace

// Members initialise in their declared order, which matters here: `storedMap` reads `mapPath_`
// (the parameter is already moved from) and writes `mapError_`, so both must stay declared before
// `reader_`, as must `onAction_`.
Triggers::Triggers(std::string mapPath, std::string keyPath, TriggerSourceOptions source, OnAction onAction)
    : mapPath_(std::move(mapPath)),
      onAction_(std::move(onAction)),
      reader_(std::move(source), storedMap(mapPath_, mapError_), onAction_),
      keys_(std::move(keyPath)) {}

void Triggers::reply(Response& response) const {
  std::string mapError;
  {
    // Held just for the copy, so encoding and sending happen without blocking a save.
    std::lock_guard lock(saveMu_);
    mapError = mapError_;
  }
  response.json(200, encodeJSON(TriggerState{.devices = reader_.devices(), .bindings = reader_.map().bindings, .mapError = mapError, .keys = keys_.list()}));
}

void Triggers::save(Request& request, Response& response) {
  TriggerMapBody body;
  if (!readJSON(request, body, kTriggerMapBodyLimit)) {
    response.error(400, "按键设置无效");
    return;
  }
  const TriggerMap posted{std::move(body.bindings)};
  if (auto status = checkTriggerMap(posted); !status.ok()) {
    replyError(response, status);
    return;
  }
  {
    std::lock_guard lock(saveMu_);
    // The file comes first: if writing fails, the reader keeps following its earlier mapping and
    // `mapError_` stays as it was.
    if (auto status = writeTriggerMap(mapPath_, posted); !status.ok()) {
      replyFailure(response, status, "按键设置保存失败");
      return;
    }
    mapError_.clear();
    reader_.setMap(posted);
  }
  logLine("triggers: " + std::to_string(posted.bindings.size()) + " buttons set");
  // Must stay outside the locked block, since `reply` takes `saveMu_` itself and a `std::mutex` is
  // not recursive.
  reply(response);
}

void Triggers::learn(Response& response) {
  const auto key = reader_.learn(kTriggerLearnWait);
  if (!key) {
    response.error(408, "没有收到按键，请再试一次");
    return;
  }
  response.json(200, encodeJSON(*key));
}

void Triggers::fire(Request& request, Response& response) {
  FiredAction body;
  if (!readJSON(request, body, 1024)) {
    response.error(400, "动作无效");
    return;
  }
  const auto action = triggerActionNamed(body.action);
  if (!action) {
    response.error(400, "动作无效");
    return;
  }
  // Asked after the action is known, so malformed bodies and unknown names get 400 without
  // reaching the limiter.
  if (!keys_.allowPress(std::chrono::steady_clock::now())) {
    response.error(429, "触发过于频繁，请稍后再试");
    return;
  }
  // Runs on the request's thread, whereas button presses arrive on the reader's, so the callback
  // has to cope with both. Calling an empty `std::function` would throw, hence the test.
  if (onAction_) onAction_(*action, TriggerDevice{.name = std::string(kHttpTriggerDevice)});
  response.json(202, encodeJSON(FiredAction{.action = body.action}));
}

void Triggers::makeKey(Response& response) {
  auto made = keys_.make();
  if (!made) {
    replyError(response, made.status(), "触发密钥保存失败");
    return;
  }
  // Only the id is logged; the full record goes out in the response alone.
  logLine("triggers: trigger key " + made->id + " made");
  response.json(200, encodeJSON(*made));
}

void Triggers::revokeKey(Request& request, Response& response) {
  KeyId body;
  if (!readJSON(request, body, 1024)) {
    response.error(400, "触发密钥不存在");
    return;
  }
  if (auto status = keys_.revoke(body.id); !status.ok()) {
    replyError(response, status, "触发密钥保存失败");
    return;
  }
  logLine("triggers: trigger key " + body.id + " revoked");
  reply(response);
}

std::string triggerNews(TriggerAction action, std::string_view device) {
  // Wall-clock time cut to whole milliseconds: 1.2349 s after the epoch gives 1234.
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return boost::json::serialize(
      boost::json::object{{"action", triggerActionName(action)}, {"device", device}, {"at", at.count()}});
}

}  // namespace mirelo
