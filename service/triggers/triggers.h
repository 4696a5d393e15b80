// The booth's triggers as the service keeps them: the reader of its buttons with the mapping
// stored in the data folder, and the routes of the settings "触发器".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "route.h"
#include "trigger_keys.h"
#include "trigger_reader.h"

namespace mirelo {

// How long the settings' "按一下要使用的按键" listens for a press.
inline constexpr std::chrono::seconds kTriggerLearnWait{10};

class Triggers {
 public:
  // Told of each press that starts an action (on the reader's thread): where the page learns of it.
  using OnAction = TriggerReader::OnAction;

  // The mapping is read from `mapPath`, the HTTP trigger's keys from `keyPath`; a mapping that
  // cannot be read is logged and the booth starts with none (the file is left for the operator).
  Triggers(std::string mapPath, std::string keyPath, TriggerSourceOptions source, OnAction onAction);

  void start() { reader_.start(); }
  void stop() { reader_.stop(); }

  // GET /api/triggers: the devices seen and the mapping.
  void reply(Response& response) const;
  // POST /api/triggers {"bindings": [...]}: the mapping stored, then followed.
  void save(Request& request, Response& response);
  // POST /api/triggers/learn: the next key pressed, or 408 when none came in time.
  void learn(Response& response);

  // POST /api/trigger {"action": "capture"} with a trigger key (the gate checked it): the press
  // of a remote, told as a button's is; 429 past the HTTP trigger's limit.
  void fire(Request& request, Response& response);
  // POST /api/triggers/keys: a new key, shown this once.
  void makeKey(Response& response);
  // POST /api/triggers/keys/revoke {"id": "…"}.
  void revokeKey(Request& request, Response& response);
  // Whether an Authorization header carries a trigger key not revoked (the gate's check).
  bool acceptsKey(std::string_view authorization) const { return keys_.accepts(authorization); }

 private:
  const std::string mapPath_;
  // One save at a time, so the file and the reader hold the same mapping.
  mutable std::mutex saveMu_;
  // Why the stored mapping could not be read at start; empty when it could or once one is saved.
  std::string mapError_;  // GUARDED_BY(saveMu_)
  const OnAction onAction_;
  TriggerReader reader_;
  TriggerKeys keys_;
};

// The JSON the pages' news carries for a press: {"action": "capture", "device": "…", "at": Unix ms}.
std::string triggerNews(TriggerAction action, std::string_view device);

}  // namespace mirelo
