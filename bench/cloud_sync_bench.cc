// One cloud album sync run of 24 photos of 24 MP (about 8 MB each) to the workbench simulator on
// loopback: seconds per run, and how much of it the thumbnails take. The run makes the next
// photo's thumbnail while the current one uploads; the figures show how much of that overlap the
// machine allows: the thumbnails alone, the uploads alone, both at once on two threads, and the
// processor time the run took, the service's and the simulator's.
#include <fcntl.h>
// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "app.h"
#include "cloud.h"
#include "jpeg.h"
#include "workbench_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPhotos = mirelo::kUploadsPerRun;
constexpr int kWidth = 6000, kHeight = 4000;
constexpr int kRuns = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time, user and system, of this process (the service's code runs in it).
double ownCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of another process, from /proc.
double processCpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A photo-like 24 MP JPEG: smooth gradients with sensor-like noise, so that it compresses to
// about the size a camera gives.
std::string makePhoto() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-14, 14);
  std::vector<unsigned char> row(kWidth * 3);
  jpeg_compress_struct target{};
  jpeg_error_mgr errors{};
  target.err = jpeg_std_error(&errors);
  jpeg_create_compress(&target);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&target, &buffer, &size);
  target.image_width = kWidth;
  target.image_height = kHeight;
  target.input_components = 3;
  target.in_color_space = JCS_RGB;
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, 92, TRUE);
  jpeg_start_compress(&target, TRUE);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int base[3] = {x * 255 / kWidth, y * 255 / kHeight, ((x / 40) ^ (y / 40)) & 1 ? 180 : 60};
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<unsigned char>(std::clamp(base[c] + noise(random), 0, 255));
    }
    unsigned char* line = row.data();
    jpeg_write_scanlines(&target, &line, 1);
  }
  jpeg_finish_compress(&target);
  jpeg_destroy_compress(&target);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

struct Simulator {
  pid_t pid = -1;
  std::string origin, control, caFile;

  bool start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tools/workbench-sim/server.mjs";
    std::vector<std::string> arguments{"node", script, "--port", "0"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int result = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (result != 0) return false;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    auto field = [&](const std::string& name) {
      const auto at = line.find("\"" + name + "\":\"");
      if (at == std::string::npos) return std::string();
      const auto begin = at + name.size() + 4;
      return line.substr(begin, line.find('"', begin) - begin);
    };
    origin = field("origin");
    control = field("control");
    caFile = field("caFile");
    return !origin.empty();
  }

  ~Simulator() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A plain HTTP POST to the simulator's control server (it is not TLS, so curl's command line does).
void control(const Simulator& simulator, const std::string& route) {
  const std::string command = "curl -s -o /dev/null -X POST " + simulator.control + route;
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "control %s failed\n", route.c_str());
}

std::shared_ptr<mirelo::WorkbenchClient> signIn(const Simulator& simulator) {
  control(simulator, "/reset");
  auto client = std::make_shared<mirelo::WorkbenchClient>();
  mirelo::ClientRequest login;
  login.method = "POST";
  login.url = mirelo::workbenchBase(simulator.origin) + "/api/login";
  login.headers = {"Content-Type: application/json", "Origin: " + simulator.origin};
  const std::string body = R"({"password":"demo","username":"demo"})";
  login.body = {body};
  mirelo::ClientAnswer answer;
  std::string error;
  if (!client->perform(login, answer, error) || answer.status != 200) {
    std::fprintf(stderr, "login failed: %s %ld\n", error.c_str(), answer.status);
    return nullptr;
  }
  return client;
}

// When a run was making photos ready and when it was sending them.
struct StageTimes {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> prepare, send;
  Clock::time_point preparing, sending;

  void note(mirelo::CloudAlbum::Stage stage, bool begun) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    const bool isPrepare = stage == mirelo::CloudAlbum::Stage::Prepare;
    auto& started = isPrepare ? preparing : sending;
    if (begun) started = now;
    else (isPrepare ? prepare : send).emplace_back(started, now);
  }
  static double total(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& spans) {
    double sum = 0;
    for (const auto& [from, to] : spans) sum += seconds(to - from);
    return sum;
  }
  // Time during which both were under way (each stage runs one at a time).
  double both() const {
    double sum = 0;
    for (const auto& [a, b] : prepare)
      for (const auto& [c, d] : send)
        if (std::min(b, d) > std::max(a, c)) sum += seconds(std::min(b, d) - std::max(a, c));
    return sum;
  }
};

}  // namespace

int main() {
  Simulator simulator;
  if (!simulator.start()) {
    std::fprintf(stderr, "cloud-sync-bench: the workbench simulator did not start\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", simulator.caFile.c_str(), 1);
  const auto dir = std::filesystem::temp_directory_path() / ("mirelo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "history");
  // The folder goes on every way out.
  struct RemoveFolder {
    std::filesystem::path dir;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeFolder{dir};

  const std::string photo = makePhoto();
  for (int i = 0; i < kPhotos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%02d.jpg", i);
    std::ofstream(dir / "history" / name, std::ios::binary) << photo;
  }
  std::printf("photos: %d of %d x %d, %.1f MB each\n", kPhotos, kWidth, kHeight, photo.size() / 1e6);

  // The thumbnails alone, as a run makes them: one after the other.
  const auto thumbStart = Clock::now();
  for (int i = 0; i < kPhotos; ++i) {
    auto thumbnail = mirelo::jpegThumbnail(photo);
    if (!thumbnail.ok()) {
      std::fprintf(stderr, "thumbnail failed: %s\n", thumbnail.message.c_str());
      return 1;
    }
  }
  const double thumbSeconds = seconds(Clock::now() - thumbStart);

  mirelo::App app({.mode = mirelo::Mode::Client, .dir = dir.string(), .port = "0", .token = mirelo::randID(),
                   .workbenchOrigin = simulator.origin});
  std::vector<double> runs, runCpu, simulatorCpu;
  struct Overlap {
    double run, prepare, send, both;
  };
  std::vector<Overlap> overlaps;
  StageTimes* times = nullptr;
  app.cloud->observeStage = [&times](mirelo::CloudAlbum::Stage stage, bool begun) {
    if (times) times->note(stage, begun);
  };
  for (int run = 0; run < kRuns; ++run) {
    auto client = signIn(simulator);
    if (!client) return 1;
    {
      std::lock_guard lock(app.account->mu);
      app.account->client = client;
      app.account->user = "demo";
    }
    const double cpuBefore = ownCpu(), simulatorBefore = processCpu(simulator.pid);
    StageTimes stages;
    times = &stages;
    const auto start = Clock::now();
    app.syncCloudPhotos();
    runs.push_back(seconds(Clock::now() - start));
    times = nullptr;
    overlaps.push_back({runs.back(), StageTimes::total(stages.prepare), StageTimes::total(stages.send), stages.both()});
    runCpu.push_back(ownCpu() - cpuBefore);
    simulatorCpu.push_back(processCpu(simulator.pid) - simulatorBefore);
    std::lock_guard lock(app.cloud->activityMu);
    if (app.cloud->known.size() != kPhotos || !app.cloud->problem.empty()) {
      std::fprintf(stderr, "run %d uploaded %zu photos (%s)\n", run, app.cloud->known.size(), app.cloud->problem.c_str());
      return 1;
    }
  }

  // The uploads alone: the same requests with a thumbnail made once.
  auto client = signIn(simulator);
  if (!client) return 1;
  mirelo::PreparedPhoto prepared;
  prepared.result = mirelo::CopyResult::Answered;
  prepared.photo = photo;
  prepared.thumbnail = mirelo::jpegThumbnail(photo).jpeg;
  auto uploads = [&](const std::string& prefix) {
    for (int i = 0; i < kPhotos; ++i) {
      prepared.query = "upload?event=&id=" + prefix + std::to_string(i) + ".jpg&taken=2025-03-09T06%3A30%3A05Z";
      mirelo::ClientAnswer answer;
      if (app.cloud->sendPhoto({}, *client, prepared, answer) != mirelo::CopyResult::Answered || answer.status != 200) {
        std::fprintf(stderr, "upload failed: %ld\n", answer.status);
        return false;
      }
    }
    return true;
  };
  const auto sendStart = Clock::now();
  if (!uploads("alone-")) return 1;
  const double sendSeconds = seconds(Clock::now() - sendStart);

  // The thumbnails and the uploads at once, each on its own thread: the most overlap the machine
  // gives, whatever order a run takes them in.
  const auto bothStart = Clock::now();
  std::thread thumbnails([&] {
    for (int i = 0; i < kPhotos; ++i) (void)mirelo::jpegThumbnail(photo);
  });
  const bool sent = uploads("both-");
  thumbnails.join();
  if (!sent) return 1;
  const double bothSeconds = seconds(Clock::now() - bothStart);

  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  std::sort(overlaps.begin(), overlaps.end(), [](const Overlap& a, const Overlap& b) { return a.run < b.run; });
  const Overlap& typical = overlaps[overlaps.size() / 2];
  std::printf("sync run, %d uploads: %.2f s (median of %d; min %.2f, max %.2f)\n", kPhotos, median, kRuns, runs.front(),
              runs.back());
  std::printf("jpegThumbnail: %.2f s for %d photos (%.0f ms each), %.0f%% of the run\n", thumbSeconds, kPhotos,
              thumbSeconds * 1000 / kPhotos, 100 * thumbSeconds / median);
  std::printf("uploads alone (TLS on loopback to the simulator): %.2f s for %d photos (%.0f ms each), %.0f%% of the run\n",
              sendSeconds, kPhotos, sendSeconds * 1000 / kPhotos, 100 * sendSeconds / median);
  std::printf("in the median run: making photos ready %.2f s, sending %.2f s, both at once %.2f s = %.0f%% of the "
              "sending (%.0f%% of the run)\n",
              typical.prepare, typical.send, typical.both, 100 * typical.both / typical.send, 100 * typical.both / typical.run);
  std::printf("thumbnails and uploads at once on two threads: %.2f s, %.0f%% of their sum\n", bothSeconds,
              100 * bothSeconds / (thumbSeconds + sendSeconds));
  std::printf("the run takes %.0f%% of the sum of thumbnails and uploads alone, %.0f%% of the two at once\n",
              100 * median / (thumbSeconds + sendSeconds), 100 * median / bothSeconds);
  std::sort(runCpu.begin(), runCpu.end());
  std::sort(simulatorCpu.begin(), simulatorCpu.end());
  std::printf("processor time of a run (median): service %.2f s, simulator %.2f s, on %u cores for %.2f s\n",
              runCpu[runCpu.size() / 2], simulatorCpu[simulatorCpu.size() / 2], std::thread::hardware_concurrency(), median);
  return 0;
}
