/*
 * Runs one thread that sleeps in poll() on a wake pipe, on the folder watch and on each open
 * device, and turns key-down records into calls of onAction_. News from the watch leads to
 * rescan(), which compares the open devices with the folder, regrabs and publishes; a record goes
 * from readFrom() to press(), which drops bounces, serves learn() or looks up the mapping. The
 * list of open devices and ended_ belong to that thread alone and need no lock. Other threads
 * share only the state under mu_: they change a flag there, then call wake(), and they see devices
 * through the copy that publishDevices() leaves.
 */
#include "trigger_reader.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "log.h"

namespace mirelo {

namespace {

// What libevdev reads of a real node; a device without keys (a sensor, a touch pad's motion) is
// of no use as a trigger and is not kept open.
ErrorOr<InputIdentity> evdevIdentity(int fd, const std::string& path) {
  // libevdev reports failure as a negative errno, hence the sign change for strerror.
  libevdev* device = nullptr;
  if (const int rc = libevdev_new_from_fd(fd, &device); rc < 0)
    return Status::IOError(path + ": " + std::strerror(-rc));
  // The name is copied into the identity because libevdev owns the text and frees it with the
  // device.
  InputIdentity identity{.name = libevdev_get_name(device) ? libevdev_get_name(device) : "",
                         .vendor = static_cast<std::uint16_t>(libevdev_get_id_vendor(device)),
                         .product = static_cast<std::uint16_t>(libevdev_get_id_product(device))};
  const bool keys = libevdev_has_event_type(device, EV_KEY);
  // Freeing the libevdev device does not close fd; the descriptor remains the caller's, on success
  // and on failure.
  libevdev_free(device);
  if (!keys) return Status::NotFound(path + ": no keys");
  return identity;
}

// The source of the folder's changes: a descriptor that becomes readable when a device may have
// come or gone, and the reading that empties it.
class FolderWatch {
 public:
  // Udev is tried first when asked for, and inotify takes over when any step of its setup fails.
  // When neither works fd_ stays -1, an entry poll() skips, so the devices found at the start are
  // still read.
  FolderWatch(const TriggerSourceOptions& source) {
    if (source.watch == TriggerSourceOptions::Watch::Udev) {
      udev_ = udev_new();
      monitor_ = udev_ ? udev_monitor_new_from_netlink(udev_, "udev") : nullptr;
      if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) >= 0 &&
          udev_monitor_enable_receiving(monitor_) >= 0) {
        fd_ = udev_monitor_get_fd(monitor_);
        return;
      }
      logLine("triggers: udev does not tell of input devices here; watching " + source.folder + " itself");
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_ATTRIB matters because a node may appear before its permissions are set: the later change
    // brings another rescan, which tries again to open it.
    if (inotify_ >= 0 &&
        inotify_add_watch(inotify_, source.folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB) >= 0) {
      fd_ = inotify_;
      return;
    }
    logLine("triggers: cannot watch " + source.folder + ": " + std::strerror(errno) + "; devices plugged in later are not seen");
  }
  ~FolderWatch() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    if (inotify_ >= 0) close(inotify_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  int fd() const { return fd_; }
  // The news is thrown away unread, since rescan() looks at the folder itself; it only has to be
  // emptied so that poll() can sleep again.
  void drain() {
    if (monitor_) {
      while (udev_device* device = udev_monitor_receive_device(monitor_)) udev_device_unref(device);
      return;
    }
    char buffer[4096];
    while (read(inotify_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int inotify_ = -1;
  int fd_ = -1;
};

// Device and inode together tell whether a path still leads to the node that was opened, or to a
// new one that took the same name.
std::optional<TriggerReader::NodeKey> nodeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return TriggerReader::NodeKey{info.st_dev, info.st_ino};
}

}  // namespace

// The reader's own record of one open device. It has no destructor that closes fd, so whatever
// drops an entry must close the descriptor itself.
struct TriggerReader::Open {
  int fd = -1;
  NodeKey node;
  InputIdentity identity;
  TriggerDevice shown;
  std::string pending;  // a record not yet read whole
  // The time of the last press by key code, on the device's clock. It goes with the entry, so a
  // device plugged in again starts with no history.
  std::map<int, std::chrono::microseconds> lastPress;
};

// Both pipe ends are non-blocking: wake() must not hang on a full pipe, and run() reads until
// nothing is left. If the pipe cannot be made the ends stay -1 and start() does nothing.
TriggerReader::TriggerReader(TriggerSourceOptions source, TriggerMap map, OnAction onAction)
    : source_(std::move(source)), onAction_(std::move(onAction)), map_(std::move(map)) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
  }
}

// The thread must be joined before the pipe closes, because it polls and reads wakeRead_.
TriggerReader::~TriggerReader() {
  stop();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void TriggerReader::start() {
  if (thread_.joinable() || wakeRead_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

// The flag is set under the lock before anyone is notified, so waiters in learn() and setMap()
// cannot miss it, and before wake(), so run() finds it. Not to be called from onAction_, where the
// reader's thread would be joining itself.
void TriggerReader::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  learnt_.notify_all();
  applied_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
}

// A failed write to a full pipe loses nothing: bytes already waiting there make poll() return.
void TriggerReader::wake() {
  if (wakeWrite_ >= 0) (void)!write(wakeWrite_, "x", 1);
}

std::vector<TriggerDevice> TriggerReader::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

TriggerMap TriggerReader::map() const {
  std::lock_guard lock(mu_);
  return map_;
}

// The count is noted in the same locked stretch that sets mapChanged_, so the regrab for this
// change cannot slip by: with 4 noted, the wait ends at 5. Called from onAction_ it would wait out
// the whole second, as the thread that raises the count is the one waiting.
void TriggerReader::setMap(TriggerMap map) {
  std::unique_lock lock(mu_);
  map_ = std::move(map);
  mapChanged_ = true;
  const std::uint64_t after = mapsApplied_;
  const bool running = thread_.joinable();
  lock.unlock();
  wake();
  lock.lock();
  // So that the settings show the devices' new grabs at once.
  if (running) applied_.wait_for(lock, std::chrono::seconds(1), [&] { return mapsApplied_ > after || stopping_; });
}

// One caller listens at a time. The flag is lowered on timeout too, so later presses act as mapped
// again, and the exchange leaves learned_ empty.
std::optional<LearnedKey> TriggerReader::learn(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (learning_) return std::nullopt;
  learning_ = true;
  learned_.reset();
  learnt_.wait_for(lock, timeout, [this] { return learned_.has_value() || stopping_; });
  learning_ = false;
  return std::exchange(learned_, std::nullopt);
}

void TriggerReader::run() {
  // The watch begins before the first scan, so a device that arrives between the two is announced
  // even if the scan missed it.
  FolderWatch watch(source_);
  std::vector<Open> open;
  rescan(open);
  std::vector<pollfd> polled;
  for (;;) {
    // Rebuilt each round in a fixed layout: 0 is the pipe, 1 the watch, and open[i] sits at i + 2.
    polled.clear();
    polled.push_back({.fd = wakeRead_, .events = POLLIN, .revents = 0});
    polled.push_back({.fd = watch.fd(), .events = POLLIN, .revents = 0});
    for (const auto& device : open) polled.push_back({.fd = device.fd, .events = POLLIN, .revents = 0});
    // After EINTR the zeroed revents make the rest of the round do nothing, and poll() is called
    // again.
    if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
      logLine(std::string("triggers: poll: ") + std::strerror(errno));
      break;
    }
    bool remap = false;
    if (polled[0].revents) {
      char buffer[64];
      // The pipe is emptied before the flags are read. A change made after that leaves a new byte
      // and wakes the next round; in the other order its byte could be swallowed with the change
      // unseen.
      while (read(wakeRead_, buffer, sizeof buffer) > 0) {
      }
      std::lock_guard lock(mu_);
      if (stopping_) break;
      remap = std::exchange(mapChanged_, false);
    }
    bool changed = false;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!polled[i + 2].revents) continue;
      if (readFrom(open[i])) continue;
      logLine("triggers: " + open[i].shown.name + " (" + open[i].shown.path + ") is gone");
      close(open[i].fd);
      // Only marked here and erased after the loop, since erasing now would shift the later
      // devices away from their polled entries.
      open[i].fd = -1;
      // Noted before the rescan that may follow in this same round, which would otherwise open the
      // dead node again while its path remains.
      ended_.push_back(open[i].node);
      changed = true;
    }
    if (changed) std::erase_if(open, [](const Open& device) { return device.fd < 0; });
    if (polled[1].revents) {
      watch.drain();
      rescan(open);
    }
    if (remap) regrab(open, true);
    if (changed || remap) publishDevices(open);
    // Counted after publishing, so that a setMap() caller released by it finds the new grab states
    // in devices().
    if (remap) {
      std::lock_guard lock(mu_);
      ++mapsApplied_;
      applied_.notify_all();
    }
  }
  for (auto& device : open) close(device.fd);
}

// Works from the folder's present state, not from what the news said. A node replaced under the
// same path is closed by the first pass and opened anew by the last, within one call.
void TriggerReader::rescan(std::vector<Open>& open) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(source_.folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("event")) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  // Gone from the folder: closed.
  std::erase_if(open, [&](Open& device) {
    const auto node = nodeOf(device.shown.path);
    if (node && *node == device.node) return false;
    close(device.fd);
    return true;
  });
  // A node that ended is forgotten once its path is gone or names another node.
  std::vector<NodeKey> stillEnded;
  for (const auto& path : paths)
    if (const auto node = nodeOf(path); node && std::find(ended_.begin(), ended_.end(), *node) != ended_.end())
      stillEnded.push_back(*node);
  ended_ = std::move(stillEnded);
  for (const auto& path : paths) {
    if (std::any_of(open.begin(), open.end(), [&](const Open& device) { return device.shown.path == path; })) continue;
    if (const auto node = nodeOf(path); node && std::find(ended_.begin(), ended_.end(), *node) != ended_.end()) continue;
    // O_NONBLOCK is what lets readFrom() read until EAGAIN without stalling the other devices.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // not the session's (udev gives access to the listed devices only)
    const auto identity = source_.identify ? source_.identify(fd, path) : evdevIdentity(fd, path);
    if (!identity) {
      close(fd);
      continue;
    }
    Open device{.fd = fd, .node = nodeOf(path).value_or(NodeKey{}), .identity = *identity};
    device.shown = {.path = path, .name = identity->name, .id = identity->id()};
    open.push_back(std::move(device));
  }
  // Paths compare as text, so event10 comes before event2.
  std::sort(open.begin(), open.end(), [](const Open& a, const Open& b) { return a.shown.path < b.shown.path; });
  regrab(open, false);
  publishDevices(open);
}

void TriggerReader::regrab(std::vector<Open>& open, bool retry) {
  // A copy, so that mu_ is not held during the ioctl calls.
  const TriggerMap current = map();
  for (auto& device : open) {
    const bool wanted = current.claims(device.identity);
    // A refused grab is asked again only when the mapping changes, not at every plug.
    if (wanted && !device.shown.grabbed && (retry || device.shown.grabError.empty())) {
      if (ioctl(device.fd, EVIOCGRAB, 1) == 0) {
        device.shown.grabbed = true;
        device.shown.grabError.clear();
      } else {
        device.shown.grabError = std::string("无法独占此设备：") + std::strerror(errno);
        logLine("triggers: cannot grab " + device.shown.name + " (" + device.shown.path + "): " + std::strerror(errno));
      }
    } else if (!wanted) {
      if (device.shown.grabbed) (void)ioctl(device.fd, EVIOCGRAB, 0);
      device.shown.grabbed = false;
      // Clearing the error also lets a later mapping or rescan ask for the grab afresh.
      device.shown.grabError.clear();
    }
  }
}

// Reads until the device has no more for now. End of file, or an error other than EAGAIN and
// EINTR, means it is gone, and run() then closes it.
bool TriggerReader::readFrom(Open& device) {
  char buffer[sizeof(input_event) * 64];
  for (;;) {
    const ssize_t got = read(device.fd, buffer, sizeof buffer);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    device.pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t at = 0;
    // Whole records are taken and the rest waits in pending. With 24-byte records, 60 bytes give
    // records at 0 and 24, and the last 12 bytes stay for the next read.
    for (; at + sizeof(input_event) <= device.pending.size(); at += sizeof(input_event)) {
      input_event event;
      // Copied out because the byte buffer promises no alignment for an input_event.
      std::memcpy(&event, device.pending.data() + at, sizeof event);
      // 1 is a press; 0 the release and 2 the key held down, neither of which starts anything.
      if (event.type != EV_KEY || event.value != 1) continue;
      press(device, event.code,
            std::chrono::seconds(event.input_event_sec) + std::chrono::microseconds(event.input_event_usec));
    }
    device.pending.erase(0, at);
  }
}

void TriggerReader::press(Open& device, int code, std::chrono::microseconds when) {
  // Measured from the last press, bounce or not, so a chattering contact counts once.
  const auto last = device.lastPress.find(code);
  // Presses at 1000, 1040 and 1080 ms give one action, each gap being 40 ms; one at 1130 counts,
  // as a gap of exactly 50 is no bounce. A time earlier than the last, as after a clock set back,
  // counts as a new press. This must be worked out before the next line overwrites the stored
  // time.
  const bool bounce = last != device.lastPress.end() && when - last->second < kTriggerDebounce && when >= last->second;
  device.lastPress[code] = when;
  if (bounce) return;
  std::optional<TriggerAction> action;
  {
    std::lock_guard lock(mu_);
    // Only the first press is taken; another key pressed before learn() has collected it acts as
    // mapped.
    if (learning_ && !learned_) {
      learned_ = LearnedKey{.device = device.identity.vendor || device.identity.product ? device.shown.id : device.shown.name,
                            .name = device.shown.name,
                            .code = code};
      learnt_.notify_all();
      return;
    }
    action = map_.actionOf(device.identity, code);
  }
  // Called with mu_ released, so the callback may itself call devices() or map().
  if (action && onAction_) onAction_(*action, device.shown);
}

void TriggerReader::publishDevices(const std::vector<Open>& open) {
  std::vector<TriggerDevice> shown;
  for (const auto& device : open) shown.push_back(device.shown);
  std::lock_guard lock(mu_);
  devices_ = std::move(shown);
}

}  // namespace mirelo
