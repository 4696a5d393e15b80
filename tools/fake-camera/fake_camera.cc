// A stand-in for gphoto2 with a camera attached, for tests, benchmarks and demos without a
// camera. Put it at USB/gphoto2 beside the service. It understands the three command lines the
// service runs:
//
//   --capture-movie --stdout      JPEG frames on standard output, about 30 a second, each with
//                                 a comment "mirelo-frame <n>" (n counts from 1) until SIGINT
//   --reset                       succeeds at once
//   --summary                     the camera's model and battery level, and its card's free
//                                 space when FAKE_CAMERA_CARD_FREE_BYTES is set (with
//                                 FAKE_CAMERA_CARD_FREE_IMAGES, default -1: unknown)
//   --get-config capturetarget    Current: Memory card | Internal RAM, after
//                                 FAKE_CAMERA_CAPTURETARGET (card | ram); not found when unset
//   --get-config autopoweroff     Current: FAKE_CAMERA_AUTOPOWEROFF_CURRENT; not found when unset
//   --set-config autopoweroff=0   alone: turns the auto power-off off (FAKE_CAMERA_AUTOPOWEROFF
//                                 ok (default) | missing (no such setting) | refuse)
//   --capture-image-and-download --filename capture.%C
//                                 writes capture.JPG (3000 × 2000) into the working directory,
//                                 after the camera path of the new file on the card: "New file
//                                 is in location /store_00010001/DCIM/100CANON/IMG_0001.JPG on
//                                 the camera", or the bare path under --quiet
//   --folder F --get-file NAME --filename capture.%C
//                                 downloads a file the captures left on the card again
//
// Behaviour is chosen by environment variables, read at each start; when FAKE_CAMERA_CONTROL
// names a file, its NAME=value lines override them (so a running service can be switched):
//
//   FAKE_CAMERA_PREVIEW  stream (default) | exit0 (exits 0 at once) | fail (usage text, exit 1)
//                        | silent (never a frame) | stall (FAKE_CAMERA_FRAMES frames, then silent)
//                        | stubborn (streams and ignores SIGINT)
//   FAKE_CAMERA_FRAMES   frames before `stall` goes silent (default 10)
//   FAKE_CAMERA_FPS      frames a second (default 30)
//   FAKE_CAMERA_STILL    jpeg (default) | raw+jpeg (capture.CR2 and capture.JPG) | raw (only
//                        capture.CR2) | notjpeg (capture.jpg holding text) | busy ("Device Busy",
//                        exit 1) | fail (exit 1) | hang (sleeps until killed)
//   FAKE_CAMERA_STILL_FILE       a JPEG file each still copies instead of the made-up picture
//   FAKE_CAMERA_STILL_DELAY_MS   time a still takes before its files appear (default 0)
//   FAKE_CAMERA_RESET    ok (default) | fail (exit 1) | hang
//   FAKE_CAMERA_LOG      file to which each start appends its arguments and CAMLIBS/IOLIBS
//   FAKE_CAMERA_TRIGGER_LOG      file to which each still appends the wall-clock time at which
//                        its shutter fires, in milliseconds since the epoch (for the shutter bench)
//
// Faults for tests and rehearsals; they count across starts in a state file (FAKE_CAMERA_STATE,
// else the control file's name + ".state", else one per parent process in TMPDIR):
//
//   FAKE_CAMERA_UNPLUG_MS        the camera goes away for this long: a live view streaming for
//                                FAKE_CAMERA_UNPLUG_AFTER_MS (default 0) ends with an I/O error,
//                                and until the time is up every start answers "No camera found".
//                                A stream rereads the control file, so writing this line there
//                                unplugs a running camera. Once per state file.
//   FAKE_CAMERA_PAUSE_MS         a streaming live view sends no frame for this long, then goes on;
//                                read from the control file like the unplug. Once per state file.
//   FAKE_CAMERA_ABSENT           1: no camera is plugged in at all
//   FAKE_CAMERA_FOCUS_FAIL       the next N captures fail to focus (default 0)
//   FAKE_CAMERA_BUSY             the next N captures answer "Device Busy" (default 0); these
//                                come before the focus failures
//   FAKE_CAMERA_DOWNLOAD_FAIL    the next N captures fire the shutter, leave the file on the
//                                card and then fail its download (default 0)
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFrameWidth = 960, kFrameHeight = 640, kFrameQuality = 80;
constexpr int kStillWidth = 3000, kStillHeight = 2000, kStillQuality = 90;
constexpr int kVariants = 10;

std::atomic<bool> interrupted{false};
pid_t parent = 0;

// A service that died without stopping its camera leaves the tool to init; it ends then.
bool orphaned() { return getppid() != parent; }

std::map<std::string, std::string> settings;
std::map<std::string, std::string> remembered;  // the state file's NAME=value lines

std::string setting(const std::string& name, const std::string& fallback) {
  if (auto found = settings.find(name); found != settings.end()) return found->second;
  const char* value = std::getenv(name.c_str());
  return value && *value ? value : fallback;
}

long numberSetting(const std::string& name, long fallback) {
  const std::string text = setting(name, "");
  if (text.empty()) return fallback;
  return std::strtol(text.c_str(), nullptr, 10);
}

void readLines(const std::string& path, std::map<std::string, std::string>& into) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) into[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

void loadControlFile() {
  const char* path = std::getenv("FAKE_CAMERA_CONTROL");
  if (!path || !*path) return;
  settings.clear();
  readLines(path, settings);
}

std::string statePath() {
  if (const char* path = std::getenv("FAKE_CAMERA_STATE"); path && *path) return path;
  if (const char* path = std::getenv("FAKE_CAMERA_CONTROL"); path && *path) return std::string(path) + ".state";
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder && *folder ? folder : "/tmp") + "/mirelo-fake-camera-" + std::to_string(parent) + ".state";
}

// Read and written under an exclusive lock, so that starts close together count each fault once.
template <typename Change>
void withState(Change change) {
  const std::string path = statePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  remembered.clear();
  readLines(path, remembered);
  if (change(remembered)) {
    std::string text;
    for (const auto& [name, value] : remembered) text += name + "=" + value + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  }
  ::close(fd);
}

long long wallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the camera is away now: unplugged earlier and its time not up yet.
bool unplugged() {
  if (setting("FAKE_CAMERA_ABSENT", "") == "1") return true;
  const long length = numberSetting("FAKE_CAMERA_UNPLUG_MS", 0);
  if (length <= 0) return false;
  bool away = false;
  withState([&](auto& values) {
    if (auto at = values.find("unplugged_at"); at != values.end())
      away = wallMilliseconds() < std::stoll(at->second) + length;
    return false;
  });
  return away;
}

// Unplugs the camera now unless it was unplugged before; true when it went away.
bool unplugNow() {
  bool went = false;
  withState([&](auto& values) {
    if (values.contains("unplugged_at")) return false;
    values["unplugged_at"] = std::to_string(wallMilliseconds());
    went = true;
    return true;
  });
  return went;
}

// Counts one use of a fault allowed `limit` times; true when this use is one of them.
bool takeFault(const std::string& counter, long limit) {
  if (limit <= 0) return false;
  bool taken = false;
  withState([&](auto& values) {
    const long used = values.contains(counter) ? std::stol(values[counter]) : 0;
    if (used >= limit) return false;
    values[counter] = std::to_string(used + 1);
    taken = true;
    return true;
  });
  return taken;
}

constexpr const char* kNoCamera = "*** Error: No camera found. ***\n";

void logStart(int argc, char** argv) {
  const std::string path = setting("FAKE_CAMERA_LOG", "");
  if (path.empty()) return;
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  for (const char* name : {"CAMLIBS", "IOLIBS"}) {
    const char* value = std::getenv(name);
    line += std::string(" ") + name + "=" + (value ? value : "");
  }
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void waitForInterrupt() {
  while (!interrupted && !orphaned()) std::this_thread::sleep_for(10ms);
}

[[noreturn]] void hang() {
  while (!orphaned()) std::this_thread::sleep_for(100ms);
  std::exit(1);
}

int preview() {
  const std::string mode = setting("FAKE_CAMERA_PREVIEW", "stream");
  if (unplugged()) {
    std::fputs(kNoCamera, stdout);
    return 1;
  }
  if (mode == "exit0") return 0;
  if (mode == "fail") {
    // What the real tool does without a camera: its usage text on standard output.
    std::fputs("Usage: gphoto2 [-?qvalLnPTDR] [-?|--help] [--usage] [--debug]\n*** Error: No camera found. ***\n", stdout);
    return 1;
  }
  if (mode == "stubborn") signal(SIGINT, SIG_IGN);
  if (mode == "silent") {
    waitForInterrupt();
    return 0;
  }
  const long limit = mode == "stall" ? numberSetting("FAKE_CAMERA_FRAMES", 10) : -1;
  const long fps = std::max(1L, numberSetting("FAKE_CAMERA_FPS", 30));
  std::vector<std::string> pictures;
  for (int variant = 0; variant < kVariants; ++variant)
    pictures.push_back(mirelo::fake::makePicture(kFrameWidth, kFrameHeight, variant, kFrameQuality));

  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto began = std::chrono::steady_clock::now();
  auto next = began, nextLook = began;
  for (long number = 1; !interrupted && !orphaned(); ++number) {
    if (std::chrono::steady_clock::now() >= nextLook) {
      nextLook += 100ms;
      loadControlFile();
      const long length = numberSetting("FAKE_CAMERA_UNPLUG_MS", 0);
      const auto after = std::chrono::milliseconds(numberSetting("FAKE_CAMERA_UNPLUG_AFTER_MS", 0));
      if (length > 0 && std::chrono::steady_clock::now() - began >= after && unplugNow()) {
        std::fputs("*** Error (-7: 'I/O problem') ***\n", stderr);
        return 1;
      }
      if (const long pause = numberSetting("FAKE_CAMERA_PAUSE_MS", 0); pause > 0 && takeFault("paused", 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        next = nextLook = std::chrono::steady_clock::now();
      }
    }
    if (limit >= 0 && number > limit) {
      waitForInterrupt();
      break;
    }
    const auto frame = mirelo::fake::withComment(pictures[number % kVariants], "mirelo-frame", number);
    if (!writeAll(1, frame)) return 1;
    next += period;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

int reset() {
  if (unplugged()) {
    std::fputs(kNoCamera, stderr);
    return 1;
  }
  const std::string mode = setting("FAKE_CAMERA_RESET", "ok");
  if (mode == "fail") {
    std::fputs("*** Error: Could not reset the USB port. ***\n", stderr);
    return 1;
  }
  if (mode == "hang") hang();
  return 0;
}

bool writeFile(const std::string& name, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes);
  return ::close(fd) == 0 && ok;
}

std::string fileName(std::string pattern, const std::string& suffix) {
  if (const auto at = pattern.find("%C"); at != std::string::npos) pattern.replace(at, 2, suffix);
  return pattern;
}

void logTrigger() {
  const std::string path = setting("FAKE_CAMERA_TRIGGER_LOG", "");
  if (path.empty()) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string line = std::to_string(now.count() / 1000.0) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Where the camera keeps its pictures, and whether the tool was told to be quiet.
const std::string cardFolder = "/store_00010001/DCIM/100CANON";
bool quiet = false;

// The next picture's name on the card, counted across starts.
std::string nextCardName() {
  long number = 0;
  withState([&](auto& values) {
    number = (values.contains("card_last") ? std::stol(values["card_last"]) : 0) + 1;
    values["card_last"] = std::to_string(number);
    return true;
  });
  char name[16];
  std::snprintf(name, sizeof name, "IMG_%04ld.JPG", number % 10000);
  return name;
}

// Records `path` as a file on the card.
std::string cardFile(const std::string& path) {
  withState([&](auto& values) {
    values["card:" + path] = "1";
    return true;
  });
  return path;
}

std::string stillPicture() {
  // A picture of the caller's own, as a real camera's would be (for benchmarks).
  if (const std::string file = setting("FAKE_CAMERA_STILL_FILE", ""); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Smooth, so that the stand-in spends little time on what a camera does in hardware.
  const auto picture = mirelo::fake::makePicture(kStillWidth, kStillHeight, getpid(), kStillQuality, 0);
  return mirelo::fake::withComment(picture, "mirelo-still", getpid());
}

// Downloads `name` in `folder` from the card, as a capture left it there.
int getFile(const std::string& folder, const std::string& name, const std::string& pattern) {
  if (unplugged()) {
    std::fputs(kNoCamera, stdout);
    return 1;
  }
  bool onCard = false;
  withState([&](auto& values) {
    onCard = values.contains("card:" + folder + "/" + name);
    return false;
  });
  if (!onCard) {
    std::printf("*** Error: File '%s' not found in folder '%s'. ***\n", name.c_str(), folder.c_str());
    return 1;
  }
  const auto dot = name.rfind('.');
  const std::string target = fileName(pattern, dot == std::string::npos ? "" : name.substr(dot + 1));
  if (!writeFile(target, stillPicture())) return 1;
  std::printf("Saving file as %s\n", target.c_str());
  return 0;
}

int still(const std::string& pattern) {
  const std::string mode = setting("FAKE_CAMERA_STILL", "jpeg");
  logTrigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(numberSetting("FAKE_CAMERA_STILL_DELAY_MS", 0)));
  if (mode == "hang") hang();
  if (unplugged()) {
    std::fputs(kNoCamera, stdout);
    return 1;
  }
  if (mode == "busy" || takeFault("busy_answered", numberSetting("FAKE_CAMERA_BUSY", 0))) {
    std::puts("*** Error (-110: 'I/O in progress') ***");
    std::puts("PTP Device Busy");
    return 1;
  }
  if (mode == "fail") {
    std::puts("*** Error: Could not capture image. ***");
    return 1;
  }
  if (takeFault("focus_failed", numberSetting("FAKE_CAMERA_FOCUS_FAIL", 0))) {
    // What the tool says when the camera will not release without focus.
    std::puts("*** Error ***\nCanon EOS Capture failed to release: Perhaps no focus?\n"
              "ERROR: Could not capture image.\nERROR: Could not capture.");
    return 1;
  }
  // The shutter fires: the file is on the card from now on.
  const std::string stored = cardFile(cardFolder + "/" + nextCardName());
  std::printf(quiet ? "%s\n" : "New file is in location %s on the camera\n", stored.c_str());
  std::fflush(stdout);
  if (takeFault("download_failed", numberSetting("FAKE_CAMERA_DOWNLOAD_FAIL", 0))) {
    std::puts("*** Error (-7: 'I/O problem') ***\nERROR: Could not get image.");
    return 1;
  }
  const bool raw = mode == "raw+jpeg" || mode == "raw";
  // A RAW file is a TIFF container; its first bytes are all the service may look at.
  if (raw && !writeFile(fileName(pattern, "CR2"), std::string("II*\0\x10\0\0\0CR\x02\0", 12) + std::string(4096, '\x7f')))
    return 1;
  if (mode == "notjpeg") return writeFile(fileName(pattern, "jpg"), "not a picture\n") ? 0 : 1;
  if (mode == "raw") return 0;
  if (!writeFile(fileName(pattern, "JPG"), stillPicture())) return 1;
  std::printf("Saving file as %s\n", fileName(pattern, "JPG").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  parent = getppid();
  loadControlFile();
  logStart(argc, argv);
  struct sigaction action{};
  action.sa_handler = [](int) { interrupted = true; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  bool movie = false, toStdout = false, capture = false, doReset = false, summary = false, settingsChanged = false;
  std::string configAsked;
  std::string pattern, folder, getName;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--capture-movie") movie = true;
    else if (argument == "--stdout") toStdout = true;
    else if (argument == "--reset") doReset = true;
    else if (argument == "--summary") summary = true;
    else if (argument == "--capture-image-and-download") capture = true;
    else if (argument == "--filename" && i + 1 < argc) pattern = argv[++i];
    else if (argument == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (argument == "--get-file" && i + 1 < argc) getName = argv[++i];
    else if (argument == "--quiet") quiet = true;
    else if (argument == "--set-config" && i + 1 < argc) settingsChanged = true, ++i;
    else if (argument == "--get-config" && i + 1 < argc) configAsked = argv[++i];
  }
  if (summary) {
    if (unplugged()) {
      std::fputs(kNoCamera, stdout);
      return 1;
    }
    std::puts("Camera summary:\nManufacturer: Mirelo\nModel: Fake Camera\n  Version: 1.0\nBattery Level: 80%");
    if (const std::string free = setting("FAKE_CAMERA_CARD_FREE_BYTES", ""); !free.empty())
      std::printf("\nStorage Devices Summary:\nstore_00010001:\n\tStorage Type: Removable RAM (memory card)\n"
                  "\tFree Space (Bytes): %s\n\tFree Space (Images): %s\n",
                  free.c_str(), setting("FAKE_CAMERA_CARD_FREE_IMAGES", "-1").c_str());
    return 0;
  }
  if (!configAsked.empty()) {
    if (unplugged()) {
      std::fputs(kNoCamera, stdout);
      return 1;
    }
    std::string current;
    if (configAsked == "capturetarget") {
      const std::string target = setting("FAKE_CAMERA_CAPTURETARGET", "");
      if (!target.empty()) current = target == "ram" ? "Internal RAM" : "Memory card";
    } else if (configAsked == "autopoweroff") {
      current = setting("FAKE_CAMERA_AUTOPOWEROFF_CURRENT", "");
    }
    if (current.empty()) {
      std::printf("*** Error: %s not found in configuration tree. ***\n", configAsked.c_str());
      return 1;
    }
    std::printf("Label: %s\nReadonly: 0\nType: RADIO\nCurrent: %s\nEND\n", configAsked.c_str(), current.c_str());
    return 0;
  }
  if (!getName.empty()) return getFile(folder.empty() ? "/" : folder, getName, pattern.empty() ? getName : pattern);
  if (settingsChanged && !movie && !capture && !doReset) {
    if (unplugged()) {
      std::fputs(kNoCamera, stdout);
      return 1;
    }
    const std::string mode = setting("FAKE_CAMERA_AUTOPOWEROFF", "ok");
    if (mode == "missing") {
      std::puts("*** Error: autopoweroff not found in configuration tree. ***");
      return 1;
    }
    if (mode == "refuse") {
      std::puts("*** Error (-2: 'Bad parameters') ***");
      return 1;
    }
    return 0;
  }
  if (movie && toStdout) return preview();
  if (doReset) return reset();
  if (capture) return still(pattern.empty() ? "capt0000.%C" : pattern);
  std::fputs("Usage: gphoto2 [--capture-movie --stdout | --reset | --capture-image-and-download --filename F]\n", stderr);
  return 1;
}
