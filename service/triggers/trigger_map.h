// What the booth's buttons do: the actions a trigger starts and the operator's mapping from a
// device's key to one of them, kept in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// What a press asks of the shooting page; the page acts as its own buttons do.
enum class TriggerAction { Capture, Next, Previous, Confirm, Print, Retake };

// The action's name on the wire and in the mapping file ("capture"); nullopt for none of ours.
std::string_view triggerActionName(TriggerAction action);
std::optional<TriggerAction> triggerActionNamed(std::string_view name);

// What a device says it is: its name and its USB ids.
struct InputIdentity {
  std::string name;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // "046d:c52b", how a binding names a device regardless of its name.
  std::string id() const;
};

// One key of one device and what it does. `device` is either "vvvv:pppp" (lower-case hex) or the
// device's name, matched whole.
struct TriggerBinding {
  static constexpr bool jsonRecord = true;
  std::string device;
  int code = 0;  // the key's code (linux/input-event-codes.h)
  std::string action;
  template <class V>
  void fields(V& v) {
    v("device", device);
    v("code", code);
    v("action", action);
  }
  bool names(const InputIdentity& identity) const { return device == identity.id() || device == identity.name; }
};

// Bindings at most: more buttons than a booth has.
inline constexpr std::size_t kTriggerBindingLimit = 32;
// The longest device text kept; a device's name is at most 256 bytes, ours far less.
inline constexpr std::size_t kTriggerDeviceTextLimit = 256;
// The largest key code there is (KEY_MAX).
inline constexpr int kTriggerCodeLimit = 0x2ff;

// The mapping file's name in the data folder.
inline constexpr std::string_view kTriggerMapFile = "triggers.json";

struct TriggerMap {
  std::vector<TriggerBinding> bindings;

  // The action of `code` pressed on `identity`; the first binding that names both wins.
  std::optional<TriggerAction> actionOf(const InputIdentity& identity, int code) const;
  // Whether any binding names the device: then it is the booth's alone.
  bool claims(const InputIdentity& identity) const;
};

// Checks a mapping the operator sent; InvalidArgument with the operator's text when a binding
// is not one of ours.
Status checkTriggerMap(const TriggerMap& map);

// The mapping in `path`; an absent file is an empty mapping. A file that is not a mapping of
// version 1 fails and is left as it is.
ErrorOr<TriggerMap> readTriggerMap(const std::string& path);
// Replaces the mapping in `path` whole ({"version": 1, "bindings": [...]}).
Status writeTriggerMap(const std::string& path, const TriggerMap& map);

}  // namespace mirelo
