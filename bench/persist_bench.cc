// Commit cost of a large state against writing and flushing the same bytes raw, and the
// state.json it leaves for the start-up benchmark.
// Usage: bench-persist DIR   (DIR/state.json is left behind)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ids.h"
#include "store.h"

using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The time runs from before the open until after the close, so it includes the fsync that waits
// for the data to be flushed. O_TRUNC empties the file left by the previous round.
double rawWrite(const std::string& path, const std::string& bytes) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked for, so each pass resumes at the offset reached so
    // far.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return millisecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  mirelo::Store store(dir + "/state.json");

  // 20 events x 15 papers, each a data URL of about 700 KB.
  mirelo::State state;
  // Events holds no list until emplace creates an empty one; the push_back through the arrow below
  // relies on it.
  state.Events.emplace();
  std::string payload(700 * 1024, 'A');
  // 7919 % 64 is 47, an odd step, so the index visits all 64 characters before repeating: 0, 47,
  // 30 give A, v, e. The length, 716800, divides by 4, so the text needs no padding to be base64.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
  for (int e = 0; e < 20; ++e) {
    mirelo::Event event{.ID = "event-" + std::to_string(e), .Name = "活动 " + std::to_string(e), .Date = "2025-03-09",
                        .Papers = std::vector<mirelo::Paper>{}, .Version = mirelo::now()};
    for (int p = 0; p < 15; ++p) {
      payload[0] = static_cast<char>('A' + p);  // every paper its own text
      event.Papers->push_back({.ID = "paper-" + std::to_string(p), .Name = "相纸", .Data = "data:image/png;base64," + payload,
                               .Version = mirelo::randID()});
    }
    state.Events->push_back(std::move(event));
  }

  // Held until main returns, so all the later persist, state and adopt calls run under the store's
  // mutex.
  std::lock_guard lock(store.mutex());
  auto start = Clock::now();
  if (auto status = store.persist(state); !status.ok()) {
    std::fprintf(stderr, "%s\n", status.error.c_str());
    return 1;
  }
  const double first = millisecondsSince(start);
  // Serialized once, outside the timed spans, and reused as the bytes of every raw write.
  const std::string text = mirelo::serializeStateText(store.state());

  // A typical commit: the event list is copied and one event's name changes.
  double best = 1e9, rawBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    mirelo::State next = store.state();
    (*next.Events)[round].Name += "*";
    // The clock starts after the copy and the rename, so only persist is timed.
    start = Clock::now();
    if (auto status = store.persist(std::move(next)); !status.ok()) return 1;
    best = std::min(best, millisecondsSince(start));
    rawBest = std::min(rawBest, rawWrite(dir + "/raw.bin", text));
  }

  // The same commits on a state read back from the file, as the service has it after a start.
  mirelo::State loaded;
  double load = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Frees the previous round's state before the clock starts; otherwise the move assignment
    // below would release it within the timed span.
    loaded = mirelo::State{};
    start = Clock::now();
    auto read = mirelo::readStateFile(dir + "/state.json");
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      return 1;
    }
    loaded = std::move(*read);
    load = std::min(load, millisecondsSince(start));
  }
  store.adopt(std::move(loaded));
  double loadedFirst = 0, loadedBest = 1e9, loadedRawBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    mirelo::State next = store.state();
    (*next.Events)[round].Name += "+";
    start = Clock::now();
    if (auto status = store.persist(std::move(next)); !status.ok()) return 1;
    const double took = millisecondsSince(start);
    // Round 0 is reported on its own, so loadedBest is the fastest of the four commits after it.
    if (round == 0) loadedFirst = took;
    else loadedBest = std::min(loadedBest, took);
    loadedRawBest = std::min(loadedRawBest, rawWrite(dir + "/raw.bin", text));
  }
  std::filesystem::remove(dir + "/raw.bin");
  // Megabytes here are decimal: the payloads alone come to 300 x 716800 bytes, about 215 MB.
  std::printf("persist: state of %.1f MB (20 events x 15 papers of 700 KB)\n", text.size() / 1e6);
  std::printf("persist: first commit %.0f ms (image texts checked once), later commits %.0f ms, raw write+fsync %.0f ms\n",
              first, best, rawBest);
  // Fastest commit over fastest raw write: 120 ms against 100 ms prints 1.20x. The goal is only
  // printed and does not change the exit status.
  std::printf("persist: ratio to raw %.2fx (goal <= 1.3x)\n", best / rawBest);
  std::printf("persist: state read back from the file in %.0f ms (best of 3); first commit on it %.0f ms, later %.0f ms, raw %.0f ms, "
              "ratio %.2fx\n",
              load, loadedFirst, loadedBest, loadedRawBest, loadedBest / loadedRawBest);
  return 0;
}
