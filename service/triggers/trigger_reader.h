// The booth's buttons read by the service itself: every input device of a folder is opened, the
// ones the mapping names are grabbed (their keys reach neither the page nor the desktop, whatever
// has the focus), devices plugged in or out are followed, and each mapped press is told once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "status.h"
#include "trigger_map.h"

namespace mirelo {

// A second press of the same key sooner than this after the last is the switch's contacts
// bouncing, not the guest.
inline constexpr std::chrono::milliseconds kTriggerDebounce{50};

// Where the devices come from. The real folder is told of by udev; a test's folder of pipes by
// inotify, with the identities it makes up.
struct TriggerSourceOptions {
  // The folder whose "event*" nodes are the input devices. Default: the kernel's.
  std::string folder = "/dev/input";
  // How a device plugged in or out is learnt: udev's news of the input subsystem (a node is told
  // once udev has given the session its access) or inotify on the folder itself.
  enum class Watch { Udev, Folder } watch = Watch::Udev;
  // What the device behind an open node is. Default: libevdev's reading of the node.
  std::function<ErrorOr<InputIdentity>(int fd, const std::string& path)> identify;
};

// A device as the settings show it.
struct TriggerDevice {
  static constexpr bool jsonRecord = true;
  std::string path;
  std::string name;
  std::string id;  // "vvvv:pppp"
  bool grabbed = false;
  // Why the device could not be taken for the booth alone; empty when it was or was not asked.
  std::string grabError;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("name", name);
    v("id", id);
    v("grabbed", grabbed);
    v("grabError", grabError);
  }
};

// A key pressed while the settings listened for one.
struct LearnedKey {
  static constexpr bool jsonRecord = true;
  std::string device;  // the device's "vvvv:pppp", or its name when it has no ids
  std::string name;
  int code = 0;
  template <class V>
  void fields(V& v) {
    v("device", device);
    v("name", name);
    v("code", code);
  }
};

class TriggerReader {
 public:
  // `onAction` is called on the reader's thread, once for each mapped press, in order.
  using OnAction = std::function<void(TriggerAction action, const TriggerDevice& device)>;

  TriggerReader(TriggerSourceOptions source, TriggerMap map, OnAction onAction);
  ~TriggerReader();
  TriggerReader(const TriggerReader&) = delete;
  TriggerReader& operator=(const TriggerReader&) = delete;

  // Starts the reading thread; a folder that cannot be watched is logged and read as it is.
  void start();
  void stop();

  // The devices open now, in the order of their nodes' names.
  std::vector<TriggerDevice> devices() const;
  TriggerMap map() const;
  // Makes `map` the mapping; the devices it names are grabbed, the others let go, before it
  // returns (while the reader runs; it waits a second at most).
  void setMap(TriggerMap map);
  // The next key pressed on any device within `timeout`; that press starts nothing. Nullopt when
  // none came (or another caller is listening already).
  std::optional<LearnedKey> learn(std::chrono::milliseconds timeout);

  // A node that ended while its path stayed (a device unplugged before udev removed its node, or
  // a test's pipe): not opened again until a new node takes the path.
  struct NodeKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const NodeKey&) const = default;
  };

 private:
  struct Open;
  std::vector<NodeKey> ended_;  // the reader's thread's own
  void run();
  void rescan(std::vector<Open>& open);
  void regrab(std::vector<Open>& open, bool retry);
  // Whether the device is still there.
  bool readFrom(Open& device);
  void press(Open& device, int code, std::chrono::microseconds when);
  void publishDevices(const std::vector<Open>& open);
  void wake();

  const TriggerSourceOptions source_;
  const OnAction onAction_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable learnt_;
  TriggerMap map_;                       // GUARDED_BY(mu_)
  bool mapChanged_ = false;              // GUARDED_BY(mu_)
  std::uint64_t mapsApplied_ = 0;        // GUARDED_BY(mu_); counts the regrabs after a change
  std::condition_variable applied_;
  std::vector<TriggerDevice> devices_;   // GUARDED_BY(mu_)
  bool learning_ = false;                // GUARDED_BY(mu_)
  std::optional<LearnedKey> learned_;    // GUARDED_BY(mu_)
  bool stopping_ = false;                // GUARDED_BY(mu_)
};

}  // namespace mirelo
