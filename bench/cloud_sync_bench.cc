// One cloud album sync run of 24 photos of 24 MP (about 8 MB each) to the workbench simulator on
// loopback: seconds per run, and how much of it the thumbnails take. The run makes the next
// photo's thumbnail while the current one uploads; the figures show how much of that overlap the
// machine allows: the thumbnails alone, the uploads alone, both at once on two threads, and the
// processor time the run took, the service's and the simulator's.
// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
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
#include "cloud.h"
#include "jpeg.h"
#include "testing/testkit.h"


namespace {

using Clock = std::chrono::steady_clock;
using mirelo::testkit::processCpuSeconds;
// One call of `cloud.run()` has to cover the whole folder, because each run is checked for exactly
// this many known photos; a larger number than a run uploads would fail that check.
constexpr int kPhotos = mirelo::kUploadsPerRun;
constexpr int kWidth = 6000, kHeight = 4000;
// Odd, so that `size / 2` picks a true middle value: 3 / 2 = 1, the second of three sorted runs.
constexpr int kRuns = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A photo-like 24 MP JPEG: smooth gradients with sensor-like noise, so that it compresses to
// about the size a camera gives.
std::string makePhoto() {
  // The fixed seed gives the same picture each time, so figures from different starts of the
  // benchmark compare.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-14, 14);
  std::vector<unsigned char> row(kWidth * 3);
  jpeg_compress_struct target{};
  jpeg_error_mgr errors{};
  // The error manager goes in before `jpeg_create_compress`, which already reports through it. The
  // standard one ends the process on a fatal error, so the calls below return no status to check.
  target.err = jpeg_std_error(&errors);
  jpeg_create_compress(&target);
  // A null buffer of size 0 makes libjpeg allocate the output itself and grow it as needed. Both
  // variables hold the final values only after `jpeg_finish_compress`, and the memory then belongs
  // to the caller.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&target, &buffer, &size);
  target.image_width = kWidth;
  target.image_height = kHeight;
  target.input_components = 3;
  target.in_color_space = JCS_RGB;
  // The defaults depend on `in_color_space`, so that is set first; they also set a quality of
  // their own, so 92 has to follow them.
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, 92, TRUE);
  jpeg_start_compress(&target, TRUE);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Red rises from left to right, green from top to bottom, and blue is a checkerboard of
      // 40-pixel squares. At x = 3000, red is 3000 * 255 / 6000 = 127; at (40, 0) the square
      // numbers give 1 ^ 0 = 1, so blue is 180, while (40, 40) gives 0 and 60.
      const int base[3] = {x * 255 / kWidth, y * 255 / kHeight, ((x / 40) ^ (y / 40)) & 1 ? 180 : 60};
      // The noise can leave the range of a byte: 254 + 14 = 268 would wrap to 12 in the cast and
      // put dark specks in bright areas.
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<unsigned char>(std::clamp(base[c] + noise(random), 0, 255));
    }
    // libjpeg takes an array of row pointers; passing one row at a time keeps 18,000 bytes in
    // memory instead of the 72 MB of the whole picture.
    unsigned char* line = row.data();
    jpeg_write_scanlines(&target, &line, 1);
  }
  jpeg_finish_compress(&target);
  jpeg_destroy_compress(&target);
  // Copied before the `free` below, since destroying the compressor leaves the output buffer
  // alone.
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

// Owns the simulator process and the addresses it announces. The strings are empty until `start`
// has succeeded, and `program` also supplies the process id for the processor times.
struct Simulator {
  std::unique_ptr<mirelo::testkit::Program> program;
  std::string origin, control, caFile;

  bool start() {
    const std::string script = std::string(MIRELO_SOURCE_DIR) + "/tools/workbench-sim/server.mjs";
    program = std::make_unique<mirelo::testkit::Program>(
        mirelo::testkit::ProgramOptions{.command = {NODE_PROGRAM, script, "--port", "0"}});
    // The simulator's first line of JSON names its addresses.
    std::string line;
    // Each poll reads the log again from its beginning. The wait also ends when the process has
    // exited, so success here does not yet mean that an address line was found; the check after it
    // tells the two apart.
    const bool started = mirelo::testkit::eventually([&] {
      std::istringstream log(program->log());
      while (std::getline(log, line))
        if (line.starts_with("{")) return true;
      return program->exited();
    });
    if (!started || !line.starts_with("{")) return false;
    // Plain text search instead of a JSON parser: it needs the form `"name":"value"` without
    // spaces and a value without escaped quotes. The 4 skips the two quotes around the name, the
    // colon and the opening quote; a missing field gives an empty string.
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
};

// A plain HTTP POST to the simulator's control server (it is not TLS, so curl's command line does).
void control(const Simulator& simulator, const std::string& route) {
  const std::string command = "curl -s -o /dev/null -X POST " + simulator.control + route;
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "control %s failed\n", route.c_str());
}

// Posts the reset before logging in, so the session returned is newer than the reset. Gives null
// when the login fails, and both callers then end the benchmark.
std::shared_ptr<mirelo::HttpClient> signIn(const Simulator& simulator) {
  control(simulator, "/reset");
  auto client = mirelo::newWorkbenchClient();
  mirelo::HttpRequest login;
  login.method = "POST";
  login.url = mirelo::workbenchBase(simulator.origin) + "/api/login";
  login.headers = {"Content-Type: application/json", "Origin: " + simulator.origin};
  const std::string body = R"({"password":"demo","username":"demo"})";
  login.body = {body};
  const auto answer = client->perform(login);
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "login failed: %s %ld\n", answer.error().c_str(), answer ? answer->status : 0L);
    return nullptr;
  }
  return client;
}

}  // namespace

// When a run was making photos ready and when it was sending them.
struct StageTimes {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> prepare, send;
  // Start of the span now open in each stage. One slot per stage is enough because a stage does
  // not overlap itself.
  Clock::time_point preparing, sending;

  void note(mirelo::CloudStage stage, bool begun) {
    // Read before taking the lock, so that waiting for the other stage's call does not lengthen a
    // span.
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    const bool isPrepare = stage == mirelo::CloudStage::Prepare;
    auto& started = isPrepare ? preparing : sending;
    if (begun) started = now;
    else (isPrepare ? prepare : send).emplace_back(started, now);
  }
  // `total` and `both` take no lock: `main` calls them once the run has returned and no more spans
  // are noted.
  static double total(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& spans) {
    double sum = 0;
    for (const auto& [from, to] : spans) sum += seconds(to - from);
    return sum;
  }
  // Time during which both were under way (each stage runs one at a time).
  double both() const {
    double sum = 0;
    // Compares each prepare span with each send span and adds what they share, from the later
    // start to the earlier end: 0–5 s and 3–8 s share 5 - 3 = 2 s. Spans within a stage do not
    // overlap, so no moment counts twice.
    for (const auto& [a, b] : prepare)
      for (const auto& [c, d] : send)
        if (std::min(b, d) > std::max(a, c)) sum += seconds(std::min(b, d) - std::max(a, c));
    return sum;
  }
};

int main() {
  Simulator simulator;
  if (!simulator.start()) {
    std::fprintf(stderr, "bench-cloud-sync: the workbench simulator did not start\n");
    return 1;
  }
  // Lets the TLS library accept the simulator's certificate; it has to be in place before `signIn`
  // makes the first client.
  setenv("SSL_CERT_FILE", simulator.caFile.c_str(), 1);
  const auto dir = std::filesystem::temp_directory_path() / ("mirelo-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "history");

  const std::string photo = makePhoto();
  // The files differ only in name, so each photo costs about the same to prepare and send.
  for (int i = 0; i < kPhotos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo-%02d.jpg", i);
    std::ofstream(dir / "history" / name, std::ios::binary) << photo;
  }
  std::printf("photos: %d of %d x %d, %.1f MB each\n", kPhotos, kWidth, kHeight, photo.size() / 1e6);

  // The thumbnails alone, as a run makes them: one after the other.
  const auto thumbStart = Clock::now();
  // Works from the photo in memory, so this figure leaves out reading files.
  for (int i = 0; i < kPhotos; ++i) {
    auto thumbnail = mirelo::jpegThumbnail(photo);
    if (!thumbnail.ok()) {
      std::fprintf(stderr, "thumbnail failed: %s\n", thumbnail.message.c_str());
      return 1;
    }
  }
  const double thumbSeconds = seconds(Clock::now() - thumbStart);

  mirelo::Account account({.workbenchOrigin = simulator.origin});
  struct Overlap {
    double run, prepare, send, both;
  };
  std::vector<Overlap> overlaps;
  // The observer below captures this pointer by reference, so one `CloudAlbum` can serve all runs
  // while each run records into its own `StageTimes`. Null means that nothing is recorded.
  StageTimes* times = nullptr;
  const mirelo::PhotoHistory history({.folder = (dir / "history").string()});
  mirelo::CloudAlbum cloud({.workbenchOrigin = simulator.origin,
                            .observeStage = [&times](mirelo::CloudStage stage, bool begun) {
                              if (times) times->note(stage, begun);
                            }},
                           account, history);
  std::vector<double> runs, runCpu, simulatorCpu;
  for (int run = 0; run < kRuns; ++run) {
    auto client = signIn(simulator);
    if (!client) return 1;
    account.adoptSignIn(client, "demo");
    // The album code runs inside this process, so its own id gives the service's share. Both
    // readings are taken before the clock starts.
    const double cpuBefore = processCpuSeconds(::getpid()), simulatorBefore = processCpuSeconds(simulator.program->pid());
    StageTimes stages;
    times = &stages;
    const auto start = Clock::now();
    cloud.run();
    runs.push_back(seconds(Clock::now() - start));
    // Cleared before `stages` goes out of scope at the end of the loop body, or the observer would
    // keep a dangling pointer.
    times = nullptr;
    // The run's length is stored beside its stage times, so that sorting later keeps them
    // together.
    overlaps.push_back({runs.back(), StageTimes::total(stages.prepare), StageTimes::total(stages.send), stages.both()});
    runCpu.push_back(processCpuSeconds(::getpid()) - cpuBefore);
    simulatorCpu.push_back(processCpuSeconds(simulator.program->pid()) - simulatorBefore);
    const auto activity = cloud.activity();
    // A run that stopped early would look fast, so an incomplete one ends the benchmark instead of
    // entering the median.
    if (activity.known.size() != kPhotos || !activity.problem.empty()) {
      std::fprintf(stderr, "run %d uploaded %zu photos (%s)\n", run, activity.known.size(), activity.problem.c_str());
      return 1;
    }
  }

  // The uploads alone: the same requests with a thumbnail made once.
  auto client = signIn(simulator);
  if (!client) return 1;
  mirelo::PreparedPhoto prepared;
  prepared.photo = photo;
  prepared.thumbnail = mirelo::jpegThumbnail(photo).jpeg;
  // The prefix keeps the ids of the two batches apart, as in `alone-0.jpg` and `both-0.jpg`. Only
  // the query changes between requests; photo and thumbnail stay as prepared.
  auto uploads = [&](const std::string& prefix) {
    for (int i = 0; i < kPhotos; ++i) {
      prepared.query = "upload?event=&id=" + prefix + std::to_string(i) + ".jpg&taken=2025-03-09T06%3A30%3A05Z";
      const auto answer = cloud.sendPhoto({}, *client, prepared);
      if (!answer || answer->status != 200) {
        std::fprintf(stderr, "upload failed: %ld\n", answer ? answer->status : 0L);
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
  // Shares only the constant `photo` with the main thread, which alone changes `prepared`.
  std::thread thumbnails([&] {
    for (int i = 0; i < kPhotos; ++i) (void)mirelo::jpegThumbnail(photo);
  });
  // The result is kept until after the join: returning while the thread is still joinable would
  // terminate the program.
  const bool sent = uploads("both-");
  thumbnails.join();
  if (!sent) return 1;
  const double bothSeconds = seconds(Clock::now() - bothStart);

  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  // Sorted by run length, so the middle entry describes the same run length as `median`, and its
  // stage times belong to one real run rather than being separate medians.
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
  // 100% means that running them together gained nothing. With 4 s of thumbnails and 6 s of
  // uploads, full overlap would take 6 s, or 60%.
  std::printf("thumbnails and uploads at once on two threads: %.2f s, %.0f%% of their sum\n", bothSeconds,
              100 * bothSeconds / (thumbSeconds + sendSeconds));
  std::printf("the run takes %.0f%% of the sum of thumbnails and uploads alone, %.0f%% of the two at once\n",
              100 * median / (thumbSeconds + sendSeconds), 100 * median / bothSeconds);
  // Sorted separately from the run times, so these medians may come from different runs than the
  // median length printed with them.
  std::sort(runCpu.begin(), runCpu.end());
  std::sort(simulatorCpu.begin(), simulatorCpu.end());
  std::printf("processor time of a run (median): service %.2f s, simulator %.2f s, on %u cores for %.2f s\n",
              runCpu[runCpu.size() / 2], simulatorCpu[simulatorCpu.size() / 2], std::thread::hardware_concurrency(), median);
  std::filesystem::remove_all(dir);
  return 0;
}
