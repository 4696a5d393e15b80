#include "triggers.h"

#include "json.h"
#include "log.h"

namespace mirelo {

namespace {

constexpr std::int64_t kTriggerMapBodyLimit = 16 * 1024;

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
  template <class V>
  void fields(V& v) {
    v("devices", devices);
    v("bindings", bindings);
    v("mapError", mapError);
  }
};

}  // namespace

Triggers::Triggers(std::string mapPath, TriggerSourceOptions source, OnAction onAction)
    : mapPath_(std::move(mapPath)), reader_(std::move(source), storedMap(mapPath_, mapError_), std::move(onAction)) {}

void Triggers::reply(Response& response) const {
  std::string mapError;
  {
    std::lock_guard lock(saveMu_);
    mapError = mapError_;
  }
  response.json(200, encodeJSON(TriggerState{.devices = reader_.devices(), .bindings = reader_.map().bindings, .mapError = mapError}));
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
    if (auto status = writeTriggerMap(mapPath_, posted); !status.ok()) {
      replyFailure(response, status, "按键设置保存失败");
      return;
    }
    mapError_.clear();
    reader_.setMap(posted);
  }
  logLine("triggers: " + std::to_string(posted.bindings.size()) + " buttons set");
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

std::string triggerNews(TriggerAction action, std::string_view device) {
  return boost::json::serialize(boost::json::object{{"action", triggerActionName(action)}, {"device", device}});
}

}  // namespace mirelo
