// The service program under load, through real HTTP on the loopback address.
//
//   bench-history save SERVICE [N]    N saves of an 8 MB JPEG (default 200) against writing
//                                            and fsyncing the same bytes directly
//   bench-history list SERVICE        median latency of the event summary and the history
//                                            listing with 5,000 photos in the history: the
//                                            kept listing, and the one right after a save (as
//                                            the gallery asks after each shot), beside nginx
//                                            listing the same folder (autoindex, JSON)
//   bench-history papers SERVICE      peak resident memory while one 96 MiB add-papers
//                                            request is served
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"
#include "state.h"

namespace {

using mirelo::testkit::Connection;
using mirelo::testkit::processCpuSeconds;
using mirelo::testkit::Program;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A new folder under $TMPDIR (the benchmark script's own folder, which it removes on every way
// out), else under /var/tmp: the photos go to a disk, not to memory.
std::string scratchDirectory() {
  // An empty TMPDIR counts as unset, so the pattern does not turn into a path directly under the
  // root.
  const char* parent = std::getenv("TMPDIR");
  std::string pattern = std::string(parent && *parent ? parent : "/var/tmp") + "/mirelo-bench-XXXXXX";
  // mkdtemp overwrites the six X characters in the string's own buffer, so after success pattern
  // holds the real path, which is what gets returned.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

// The stream is a temporary that closes at the end of the statement, so the bytes have left its
// buffer before the caller goes on. The benchmarks count on this when they write a file and then
// start the program that reads it. An existing file is replaced.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pads to 32 hexadecimal digits, which with the closing NUL fill the 33 bytes exactly. For example
// 7920 gives 28 zeros and then 1ef0.
std::string hexName(unsigned long long number) {
  char text[33];
  std::snprintf(text, sizeof text, "%032llx", number);
  return text;
}

// Matches key as a prefix of the line, so callers pass the colon too, as in "VmRSS:". stol skips
// the blanks before the number and stops at the unit after it. Returns -1 when no line matches,
// also when the process is gone and its status file cannot be opened.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// One photo written as atomic() writes it: a temporary file, write, fsync, rename, fsync of the
// directory.
void rawAtomicWrite(const std::string& folder, const std::string& name, const std::string& bytes) {
  // The temporary file lies in the target's own folder because rename only works within one file
  // system, where it swaps the name in a single step.
  const std::string temporary = folder + "/.raw-" + name, target = folder + "/" + name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + temporary);
  std::size_t written = 0;
  // write may take fewer bytes than it was given, so the loop goes on from the count already
  // written.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) throw std::runtime_error("write " + temporary);
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("rename " + temporary);
  // The fsync of the file covers its contents only. The new name is an entry of the directory,
  // which needs its own fsync to outlast a power cut.
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(directory);
  ::close(directory);
}

// Sorts its own copy, so the caller's order of rounds stays as it was. An even count gives the
// mean of the two middle values. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Saves through HTTP against the raw atomic write of the same files, photo by photo in turns, so
// that both meet the same disk: its speed swings with what the machine wrote just before. The
// rounds give medians; each starts from empty folders with nothing left to flush.
int save(const std::string& binary, int count) {
  constexpr int kRounds = 5;
  // The division rounds down: 200 and 203 both give 40 photos a round. A count below 5 still gives
  // one photo a round, which keeps the rates below from dividing zero by zero.
  const int perRound = std::max(1, count / kRounds);
  // A JPEG start followed by incompressible bytes: the route only sniffs the start.
  std::string photo = mirelo::testkit::encodeJpeg(mirelo::testkit::photoLikeImage(64, 64), 90);
  // The fixed seed makes the photo the same bytes on each run, so runs can be compared.
  std::mt19937_64 random(7);
  while (photo.size() < 8'000'000) photo.push_back(static_cast<char>(random()));

  const std::string scratch = scratchDirectory();
  // The raw copies share the scratch folder with the service's data, so both sides write to the
  // same place on disk.
  const std::string raw = scratch + "/raw";
  fs::create_directories(raw);
  std::vector<double> serviceRates, rawRates, ratios;
  double serviceCpu = 0;
  {
    // The block ends the service's life before remove_all below deletes the folder it works in.
    Program process(Program::service(binary, scratch + "/data"));
    Connection connection(process.port());
    // Only the presence of the variable counts: any value, even an empty one, leaves the event out
    // of the save requests.
    const bool withEvent = !std::getenv("MIRELO_BENCH_NO_EVENT");
    for (int round = 0; round < kRounds; ++round) {
      double serviceSeconds = 0, rawSeconds = 0;
      // Adds to two sums of different reach: serviceSeconds starts anew each round, while
      // serviceCpu runs over all rounds. The processor time is read outside the timed stretch, so
      // reading it does not count as latency.
      auto throughService = [&](const std::string& name) {
        const std::string target = "/api/history/save?capture=" + name + (withEvent ? "&event=bench" : "");
        const double cpuBefore = processCpuSeconds(process.pid());
        const auto start = Clock::now();
        const auto reply = connection.exchange(process.head("POST", target, photo.size(), {}, false), photo);
        serviceSeconds += seconds(Clock::now() - start);
        serviceCpu += processCpuSeconds(process.pid()) - cpuBefore;
        if (reply.status != 200) throw std::runtime_error("save: " + std::to_string(reply.status) + " " + reply.body);
      };
      auto direct = [&](const std::string& name) {
        const auto start = Clock::now();
        rawAtomicWrite(raw, name + ".jpg", photo);
        rawSeconds += seconds(Clock::now() - start);
      };
      for (int i = 0; i < perRound; ++i) {
        // Numbers go on across rounds, so no capture name comes twice: with 40 photos a round,
        // round 0 uses 1 to 40 and round 1 starts at 41.
        const std::string name = hexName(round * perRound + i + 1);
        // Which goes first alternates, so neither always meets the disk the other has just used.
        if (i % 2 == 0) {
          throughService(name);
          direct(name);
        } else {
          direct(name);
          throughService(name);
        }
      }
      serviceRates.push_back(perRound / serviceSeconds);
      rawRates.push_back(perRound / rawSeconds);
      // Each ratio compares two rates from the same round, so a disk that slows down between
      // rounds weighs on both sides of it. Above 1 the service was faster than the raw write.
      ratios.push_back(serviceRates.back() / rawRates.back());
      // Emptied while the service keeps running. The removal and the sync fall outside both
      // timers, so the next round does not pay for what this one left unwritten.
      for (const auto& folder : {scratch + "/data/history", raw})
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
      ::sync();
    }
  }
  fs::remove_all(scratch);
  std::printf("save: %d rounds of %d photos of %.1f MB, each photo saved through HTTP and written raw (write+fsync+"
              "rename+directory fsync) in turns\n",
              kRounds, perRound, photo.size() / 1e6);
  std::printf("save: through HTTP median %.1f photos/s (min %.1f, max %.1f; service CPU %.3f s a photo); raw median "
              "%.1f photos/s (min %.1f, max %.1f)\n",
              median(serviceRates), *std::min_element(serviceRates.begin(), serviceRates.end()),
              *std::max_element(serviceRates.begin(), serviceRates.end()), serviceCpu / (kRounds * perRound),
              median(rawRates), *std::min_element(rawRates.begin(), rawRates.end()),
              *std::max_element(rawRates.begin(), rawRates.end()));
  // This is the median of the rounds' ratios, which can differ from the quotient of the two
  // medians printed before it.
  std::printf("save: ratio median %.2f (rounds:", median(ratios));
  for (double ratio : ratios) std::printf(" %.2f", ratio);
  std::printf(")\n");
  return 0;
}

struct Latency {
  double median, p90, cpu;  // milliseconds; cpu: the service's CPU time per request
};

// Sends count + 5 requests over one connection and keeps the last count. Size receives the length
// of the last body. Count must be at least 1, as it divides the processor time and the percentiles
// index into the times.
Latency measure(const Program& process, const std::string& target, int count, std::size_t& size) {
  Connection connection(process.port());
  std::vector<double> times;
  double cpuBefore = 0;
  for (int i = 0; i < count + 5; ++i) {
    // Read just before the sixth request, so the processor time covers exactly the requests that
    // are timed and can be divided by count.
    if (i == 5) cpuBefore = processCpuSeconds(process.pid());
    const auto start = Clock::now();
    const auto reply = connection.exchange(process.head("GET", target, 0, {}, false), "");
    const double elapsed = seconds(Clock::now() - start) * 1000;
    if (reply.status != 200) throw std::runtime_error(target + ": " + std::to_string(reply.status));
    size = reply.body.size();
    if (i >= 5) times.push_back(elapsed);  // the first few warm the caches
  }
  const double cpu = (processCpuSeconds(process.pid()) - cpuBefore) * 1000 / count;
  std::sort(times.begin(), times.end());
  // With 100 times these are entries 50 and 90 of the sorted list. The upper middle one stands for
  // the median here, without the averaging that median() does.
  return {times[times.size() / 2], times[times.size() * 9 / 10], cpu};
}

// The history listing asked right after each of `count` saves of `photo`; only the listing is timed.
Latency listingAfterSaves(const Program& process, const std::string& photo, int count, std::size_t& size) {
  Connection connection(process.port());
  std::vector<double> times;
  double cpu = 0;
  for (int i = 0; i < count + 5; ++i) {
    // These names start at 167,772,160, well above the highest number list() gives its photos,
    // 4999 × 7919 + 1 = 39,587,082. So each save adds a new photo instead of meeting an old name.
    const std::string target = "/api/history/save?capture=" + hexName(0xa000000ULL + i) + "&event=event-1";
    const auto saved = connection.exchange(process.head("POST", target, photo.size(), {}, false), photo);
    if (saved.status != 200) throw std::runtime_error("save: " + std::to_string(saved.status) + " " + saved.body);
    // Read only once the save has been answered, so the processor time of handling that request up
    // to its answer is left out.
    const double cpuBefore = processCpuSeconds(process.pid());
    const auto start = Clock::now();
    const auto reply = connection.exchange(process.head("GET", "/api/history", 0, {}, false), "");
    const double elapsed = seconds(Clock::now() - start) * 1000;
    if (reply.status != 200) throw std::runtime_error("/api/history: " + std::to_string(reply.status));
    size = reply.body.size();
    if (i >= 5) {
      times.push_back(elapsed);
      cpu += processCpuSeconds(process.pid()) - cpuBefore;
    }
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[times.size() * 9 / 10], cpu * 1000 / count};
}

// nginx listing `folder` as JSON (autoindex: each entry's name, type, time and size), the anchor
// for the history listing: the same folder read, each entry looked at, an answer written.
Latency nginxListing(const std::string& scratch, const std::string& folder, int count) {
  const int port = mirelo::testkit::freePort();
  const std::string conf = scratch + "/nginx.conf";
  // Started as root, nginx would hand its workers to an unprivileged user, who cannot enter the
  // scratch folder, since mkdtemp opens it to its owner alone. The pid, log and temporary paths
  // all point into the scratch folder, so an ordinary user can start nginx too.
  writeFile(conf, (::geteuid() == 0 ? std::string("user root;\n") : std::string()) +
                      "worker_processes 1;\npid " + scratch + "/nginx.pid;\nerror_log " + scratch +
                      "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                      "  client_body_temp_path " + scratch + "; proxy_temp_path " + scratch + "; fastcgi_temp_path " +
                      scratch + ";\n  uwsgi_temp_path " + scratch + "; scgi_temp_path " + scratch +
                      ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                      ";\n    location /history/ { alias " + folder + "/; autoindex on; autoindex_format json; }\n  }\n}\n");
  mirelo::testkit::ProgramOptions options;
  // With the daemon off nginx stays in the foreground, so the process that Program started is the
  // server itself and not a parent that exits at once.
  options.command = {"/usr/sbin/nginx", "-c", conf, "-g", "daemon off;"};
  options.waitReady = false;
  Program nginx(std::move(options));
  // Polls until the port accepts a connection. The pauses alone allow 200 × 25 ms, about 5 s,
  // before it gives up and shows nginx's log.
  for (int tries = 0; !Connection(port, std::chrono::seconds(1), true).connected(); ++tries) {
    if (tries == 200) throw std::runtime_error("nginx did not listen: " + nginx.log());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // An HTTP/1.0 request without keep-alive has the server close the connection after its answer.
  // Hence each pass below opens a new one, and the time to connect is part of the measured
  // latency.
  const std::string head = "GET /history/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> times;
  for (int i = 0; i < count + 5; ++i) {
    const auto start = Clock::now();
    Connection connection(port, std::chrono::seconds(30));
    const auto reply = connection.exchange(head, "");
    const double elapsed = seconds(Clock::now() - start) * 1000;
    if (reply.status != 200) throw std::runtime_error("nginx: " + std::to_string(reply.status));
    if (i >= 5) times.push_back(elapsed);
  }
  std::sort(times.begin(), times.end());
  // The processor time is not measured for nginx; the 0 only fills the field, and list() does not
  // print it.
  return {times[times.size() / 2], times[times.size() * 9 / 10], 0};
}

int list(const std::string& binary) {
  constexpr int kPhotos = 5000, kEvents = 20;
  const std::string scratch = scratchDirectory();
  const std::string data = scratch + "/data";
  fs::create_directories(data + "/history");
  const std::string photo = mirelo::testkit::encodeJpeg(mirelo::testkit::photoLikeImage(32, 32), 80);
  for (int i = 0; i < kPhotos; ++i) {
    // The step of 7919 spreads the names out while keeping them distinct: photo 0 is number 1,
    // photo 1 is number 7920.
    const std::string path = data + "/history/" + hexName(i * 7919ULL + 1) + ".jpg";
    writeFile(path, photo);
    // Every tenth photo gets no event file. As the event number is i % 20, event-0 and event-10
    // would only come up for those, so they stay without photos; the other 18 events get 250 each.
    if (i % 10) writeFile(path + ".event", "event-" + std::to_string(i % kEvents));
    // Gives each photo a modification time one second after the one before, so no two share a time
    // although they are written within moments.
    const timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  mirelo::State state;
  // Events is empty until emplace puts a list in it, which the loop then fills.
  state.Events.emplace();
  for (int e = 0; e < kEvents; ++e) {
    mirelo::Event event{.ID = "event-" + std::to_string(e), .Name = "活动 " + std::to_string(e), .Date = "2025-03-09"};
    event.Papers = std::vector<mirelo::Paper>{
        {.ID = "p", .Name = "相纸", .Data = "data:image/png;base64,iVBORw0KGgo=", .Version = "1"}};
    state.Events->push_back(std::move(event));
  }
  // Photos and state are both on disk before the service starts below.
  writeFile(data + "/state.json", mirelo::serializeStateText(state));
  {
    Program process(Program::service(binary, data));
    std::size_t size = 0;
    const Latency summary = measure(process, "/api/state?summary=1", 100, size);
    std::printf("GET /api/state?summary=1 (%d photos, %d events): median %.2f ms, p90 %.2f ms, service CPU %.2f ms "
                "a request (%zu bytes)\n",
                kPhotos, kEvents, summary.median, summary.p90, summary.cpu, size);
    // Has to come before listingAfterSaves: here no save falls between the requests, while that
    // one changes the history before each listing.
    const Latency history = measure(process, "/api/history", 100, size);
    std::printf("GET /api/history (%d photos), kept: median %.2f ms, p90 %.2f ms, service CPU %.2f ms a request (%zu bytes)\n",
                kPhotos, history.median, history.p90, history.cpu, size);
    const Latency afterSave = listingAfterSaves(process, photo, 100, size);
    // Runs after the saves, so nginx reads the folder in the state they left it. The service is
    // still up but gets no requests meanwhile.
    const Latency nginx = nginxListing(scratch, data + "/history", 100);
    std::printf("GET /api/history (%d photos), right after a save: median %.2f ms, p90 %.2f ms, service CPU %.2f ms a "
                "request (%zu bytes)\n",
                kPhotos, afterSave.median, afterSave.p90, afterSave.cpu, size);
    // The quotient is nginx's time over the service's, so higher is better: 6 ms against 3 ms
    // prints 2.00x.
    std::printf("nginx listing the same folder (autoindex, JSON, one connection a request): median %.2f ms, p90 %.2f ms; "
                "after a save %.2fx nginx, kept %.2fx nginx (nginx's time / ours; goal >= 1.5x)\n",
                nginx.median, nginx.p90, nginx.median / afterSave.median, nginx.median / history.median);
  }
  fs::remove_all(scratch);
  return 0;
}



int papers(const std::string& binary) {
  constexpr std::size_t kLimit = 96 * 1024 * 1024, kPapers = 30;
  // Each paper's data URL gets an equal share of the limit, less room for the JSON around it.
  const std::size_t perPaper = (kLimit - 4096) / kPapers;
  // Base64 turns 3 bytes into 4 characters. Here perPaper is 3,355,306, so each image has
  // 2,516,430 bytes and encodes to 3,355,240 characters without padding. Thirty of these plus
  // their JSON fields stay just under the 96 MiB limit, the 4096 spare bytes taking up what the 64
  // per paper do not cover.
  const std::size_t decoded = (perPaper - 64) / 4 * 3;
  std::mt19937_64 random(11);
  std::string body = R"({"sourceEventId":"","targetEventId":"e1","papers":[)";
  body.reserve(kLimit);
  for (std::size_t p = 0; p < kPapers; ++p) {
    // Only the signature is real PNG; random bytes fill the rest up to the wanted size.
    std::string image = std::string("\x89PNG\r\n\x1a\n", 8);
    while (image.size() < decoded) image.push_back(static_cast<char>(random()));
    if (p) body += ',';
    body += R"({"id":"paper-)" + std::to_string(p) + R"(","name":"相纸","data":"data:image/png;base64,)" + mirelo::encodeBase64(image) +
            R"(","version":"1"})";
  }
  body += "]}";

  const std::string scratch = scratchDirectory();
  const std::string data = scratch + "/data";
  fs::create_directories(data);
  mirelo::State state;
  // The request names e1 as its target, so the event has to be there beforehand, with an empty
  // list of papers.
  state.Events = std::vector<mirelo::Event>{{.ID = "e1", .Name = "活动", .Papers = std::vector<mirelo::Paper>{}}};
  writeFile(data + "/state.json", mirelo::serializeStateText(state));
  {
    Program process(Program::service(binary, data));
    // Taken after the start and before the request, as the level the growth is counted from.
    const long baseline = statusKiB(process.pid(), "VmRSS:");
    const double cpuBefore = processCpuSeconds(process.pid());
    const auto start = Clock::now();
    const auto reply = process.post("/api/events/add-papers", body);
    const double elapsed = seconds(Clock::now() - start);
    // VmHWM is the highest resident size the kernel has seen in the process's whole life, so
    // reading it after the answer still finds a peak that has since been freed. It has to be read
    // while the service runs.
    const long peak = statusKiB(process.pid(), "VmHWM:");
    const double cpu = processCpuSeconds(process.pid()) - cpuBefore;
    if (reply.status != 200) {
      std::fprintf(stderr, "add-papers: %d %s\n", reply.status, reply.body.substr(0, 200).c_str());
      return 1;
    }
    const double mib = body.size() / 1048576.0;
    // The kernel gives KiB, hence the division by 1024. A peak of 288 MiB from a start of 24 MiB
    // with a 96 MiB body prints 3.00x the body and 2.75x above the start.
    std::printf("add-papers: body %.1f MiB (%zu papers) in %.2f s (service CPU %.2f s); service RSS %.1f MiB before, "
                "peak %.1f MiB = %.2fx the body (%.2fx above the start)\n",
                mib, kPapers, elapsed, cpu, baseline / 1024.0, peak / 1024.0, peak / 1024.0 / mib,
                (peak - baseline) / 1024.0 / mib);
  }
  fs::remove_all(scratch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a service program the mode stays empty, matches none of the three and falls through to
  // the usage line.
  const std::string mode = argc > 2 ? argv[1] : "";
  try {
    // A count that is no number reads as 0, which save() raises to one photo a round.
    if (mode == "save") return save(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
    if (mode == "list") return list(argv[2]);
    if (mode == "papers") return papers(argv[2]);
  } catch (const std::exception& error) {
    // Thrown rather than exited, so that the service process has been stopped on the way here.
    std::fprintf(stderr, "bench-history %s: %s\n", mode.c_str(), error.what());
    // A failed run ends with 1 and a wrong command line with 2, so a calling script can tell them
    // apart.
    return 1;
  }
  std::fprintf(stderr, "usage: %s save|list|papers SERVICE-PROGRAM\n", argv[0]);
  return 2;
}
