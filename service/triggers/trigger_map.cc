/*
 * Turns a key press on an input device into a booth action through a list of bindings, and loads
 * and saves that list as a versioned JSON file. Bindings hold the action as text, which is looked
 * up in one table at each press. Reading checks the whole map, while writing saves what it is
 * given, so checkTriggerMap belongs before a write.
 */
#include "trigger_map.h"

#include <array>
#include <cstdio>

#include "files.h"
#include "json.h"

namespace mirelo {

namespace {

// These names are stored in the file, so renaming one makes older files fail the check. The array
// size must match the entries: a spare slot would hold an empty name that lookups accept.
constexpr std::array<std::pair<TriggerAction, std::string_view>, 6> kActionNames{{
    {TriggerAction::Capture, "capture"},
    {TriggerAction::Next, "next"},
    {TriggerAction::Previous, "previous"},
    {TriggerAction::Confirm, "confirm"},
    {TriggerAction::Print, "print"},
    {TriggerAction::Retake, "retake"},
}};

constexpr int kTriggerMapVersion = 1;

struct TriggerMapFile {
  static constexpr bool jsonRecord = true;
  int version = 0;
  std::vector<TriggerBinding> bindings;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("bindings", bindings);
  }
};

}  // namespace

std::string_view triggerActionName(TriggerAction action) {
  for (const auto& [known, name] : kActionNames)
    if (known == action) return name;
  return "";
}

std::optional<TriggerAction> triggerActionNamed(std::string_view name) {
  for (const auto& [action, known] : kActionNames)
    if (known == name) return action;
  return std::nullopt;
}

std::string InputIdentity::id() const {
  // Four hex digits, a colon, four more and the terminating null fill exactly 10 bytes: 0x1a and
  // 0xbeef give "001a:beef".
  char text[10];
  std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
  return text;
}

std::optional<TriggerAction> TriggerMap::actionOf(const InputIdentity& identity, int code) const {
  // The first match wins, so a later binding for the same device and code has no effect.
  for (const auto& binding : bindings)
    if (binding.code == code && binding.names(identity)) return triggerActionNamed(binding.action);
  return std::nullopt;
}

// Ignores the key code: one binding claims the whole device.
bool TriggerMap::claims(const InputIdentity& identity) const {
  for (const auto& binding : bindings)
    if (binding.names(identity)) return true;
  return false;
}

Status checkTriggerMap(const TriggerMap& map) {
  if (map.bindings.size() > kTriggerBindingLimit) return Status::InvalidArgument("按键设置过多");
  for (const auto& binding : map.bindings) {
    if (binding.device.empty() || binding.device.size() > kTriggerDeviceTextLimit) return Status::InvalidArgument("设备无效");
    if (binding.code <= 0 || binding.code > kTriggerCodeLimit) return Status::InvalidArgument("按键无效");
    if (!triggerActionNamed(binding.action)) return Status::InvalidArgument("动作无效");
  }
  return Status::Ok();
}

ErrorOr<TriggerMap> readTriggerMap(const std::string& path) {
  auto text = readFile(path, {.limit = 64 * 1024});
  if (!text) {
    // No file means no bindings; other read failures are returned as errors.
    if (text.code() == StatusCode::NotFound) return TriggerMap{};
    return text.status();
  }
  TriggerMapFile file;
  if (auto status = decodeJSONDocument(*text, file); !status.ok()) return Status::Error(path + ": " + status.error);
  if (file.version != kTriggerMapVersion) return Status::Error(path + ": version " + std::to_string(file.version) + " is not 1");
  TriggerMap map{std::move(file.bindings)};
  // One bad binding refuses the whole file.
  if (auto status = checkTriggerMap(map); !status.ok()) return Status::Error(path + ": " + status.error);
  return map;
}

Status writeTriggerMap(const std::string& path, const TriggerMap& map) {
  return atomic(path, encodeJSON(TriggerMapFile{.version = kTriggerMapVersion, .bindings = map.bindings}) + "\n");
}

}  // namespace mirelo
