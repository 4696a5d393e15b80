// Frame cutter throughput on a 500 MB live-view stream, against a plain memchr scan of the same
// bytes in the same 64 KiB reads (every FF found, nothing kept): the least work any marker
// search does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "frame_cutter.h"
#include "frames.h"

namespace {

constexpr std::size_t kStreamBytes = 500u * 1000 * 1000;
constexpr std::size_t kRead = 64 * 1024;

// Ten distinct live-view frames (960 × 640, as the fake camera sends), concatenated.
const std::string& stream() {
  static const std::string bytes = [] {
    std::string out;
    for (int variant = 0; variant < 10; ++variant)
      out += mirelo::fake::withComment(mirelo::fake::makePicture(960, 640, variant, 80), "mirelo-frame", variant);
    return out;
  }();
  return bytes;
}

// Calls `read` with the stream in 64 KiB pieces, round and round, until 500 MB have passed.
template <class Read>
void feed(Read&& read) {
  const std::string& bytes = stream();
  std::size_t sent = 0, at = 0;
  while (sent < kStreamBytes) {
    const std::size_t size = std::min(kRead, bytes.size() - at);
    read(std::string_view(bytes.data() + at, size));
    sent += size;
    at = at + size == bytes.size() ? 0 : at + size;
  }
}

void BM_FrameCutter(benchmark::State& state) {
  std::size_t frames = 0;
  for (auto _ : state) {
    mirelo::FrameCutter cutter;
    // As the live-view reader does: the newest frame kept shareable, the storage of the one it
    // replaces recycled when no answer holds it.
    std::shared_ptr<std::string> newest;
    const mirelo::FrameCutter::Sink sink = [&](std::string&& frame) {
      auto stored = std::make_shared<std::string>(std::move(frame));
      newest.swap(stored);
      if (stored && stored.use_count() == 1) cutter.recycle(std::move(*stored));
      ++frames;
    };
    feed([&](std::string_view read) { cutter.append(read, sink); });
    benchmark::DoNotOptimize(newest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
}

void BM_MemchrScan(benchmark::State& state) {
  std::size_t hits = 0;
  for (auto _ : state) {
    feed([&](std::string_view read) {
      const char* at = read.data();
      const char* end = read.data() + read.size();
      while (at < end) {
        const void* found = std::memchr(at, 0xFF, static_cast<std::size_t>(end - at));
        if (!found) break;
        ++hits;
        at = static_cast<const char*>(found) + 1;
      }
    });
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

BENCHMARK(BM_FrameCutter)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
