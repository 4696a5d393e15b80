#include "frame_cutter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mirelo {

namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr std::size_t kLeastReserve = 64 * 1024;
constexpr std::size_t kMostReserve = 4 * 1024 * 1024;

bool is(char byte, unsigned char value) { return static_cast<unsigned char>(byte) == value; }

// The start of the first FF followed by `second` in data[from, end) found by a scalar scan.
std::size_t scanMarker(const char* data, std::size_t from, std::size_t end, unsigned char second) {
  while (from < end) {
    const void* hit = std::memchr(data + from, kMarker, end - from);
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (at + 1 < end && is(data[at + 1], second)) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Vector scans compare both bytes of the marker at once, 64 positions a step: entropy-coded
// data has an FF every few hundred bytes, and stopping at each one costs more than the scan.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t markersAvx2(const char* data, __m256i marker, __m256i follower) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 1));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(first, marker), _mm256_cmpeq_epi8(next, follower))));
}

__attribute__((target("avx2"))) std::size_t findMarkerAvx2(const char* data, std::size_t end, unsigned char second) {
  const __m256i marker = _mm256_set1_epi8(static_cast<char>(kMarker));
  const __m256i follower = _mm256_set1_epi8(static_cast<char>(second));
  std::size_t from = 0;
  for (; from + 64 + 1 <= end; from += 64) {
    const std::uint64_t hits =
        markersAvx2(data + from, marker, follower) | markersAvx2(data + from + 32, marker, follower) << 32;
    if (hits) return from + static_cast<std::size_t>(__builtin_ctzll(hits));
  }
  return scanMarker(data, from, end, second);
}

std::size_t findMarkerSse2(const char* data, std::size_t end, unsigned char second) {
  const __m128i marker = _mm_set1_epi8(static_cast<char>(kMarker));
  const __m128i follower = _mm_set1_epi8(static_cast<char>(second));
  const auto block = [&](std::size_t at) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, marker), _mm_cmpeq_epi8(next, follower)))));
  };
  std::size_t from = 0;
  for (; from + 64 + 1 <= end; from += 64) {
    const std::uint64_t hits = block(from) | block(from + 16) << 16 | block(from + 32) << 32 | block(from + 48) << 48;
    if (hits) return from + static_cast<std::size_t>(__builtin_ctzll(hits));
  }
  return scanMarker(data, from, end, second);
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Position of the first FF followed by `second` in `bytes`, or npos. A final lone FF is not a
// match; the caller keeps it for the next read.
std::size_t findMarker(std::string_view bytes, unsigned char second) {
#if defined(__x86_64__)
  return hasAvx2 ? findMarkerAvx2(bytes.data(), bytes.size(), second)
                 : findMarkerSse2(bytes.data(), bytes.size(), second);
#else
  return scanMarker(bytes.data(), 0, bytes.size(), second);
#endif
}

}  // namespace

std::size_t FrameCutter::continueFrame(std::string_view bytes, bool& complete) {
  complete = false;
  // The end marker is looked for from offset 2 of the frame on, and may straddle two reads.
  const std::size_t held = pending_.size();
  if (held >= 3 && is(pending_.back(), kMarker) && is(bytes.front(), kEndOfImage)) {
    pending_.push_back(bytes.front());
    complete = true;
    return 1;
  }
  const std::size_t skip = held >= 2 ? 0 : std::min(bytes.size(), 2 - held);
  const std::size_t found = findMarker(bytes.substr(skip), kEndOfImage);
  if (found == std::string_view::npos) {
    pending_.append(bytes);
    return bytes.size();
  }
  const std::size_t taken = skip + found + 2;
  pending_.append(bytes.substr(0, taken));
  complete = true;
  return taken;
}

void FrameCutter::append(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    if (!inFrame_) {
      // pending_ holds at most one byte here: the first half of a start marker, perhaps.
      std::size_t start;
      if (pending_.size() == 1 && is(pending_[0], kMarker) && is(bytes.front(), kStartOfImage)) {
        start = 0;
      } else {
        start = findMarker(bytes, kStartOfImage);
        if (start == std::string_view::npos) {
          pending_.assign(1, bytes.back());
          break;
        }
        if (spare_.capacity() > pending_.capacity()) pending_.swap(spare_);
        pending_.clear();
      }
      pending_.reserve(std::max(expected_, kLeastReserve));
      bytes.remove_prefix(start);
      inFrame_ = true;
    }
    bool complete = false;
    bytes.remove_prefix(continueFrame(bytes, complete));
    if (!complete) break;
    expected_ = std::min(pending_.size() + pending_.size() / 8 + 4096, kMostReserve);
    std::string frame;
    frame.swap(pending_);
    inFrame_ = false;
    sink(std::move(frame));
  }
  if (pending_.size() > kMaxPending) {
    std::string().swap(pending_);
    inFrame_ = false;
  }
}

void FrameCutter::recycle(std::string&& storage) {
  if (storage.capacity() > spare_.capacity()) spare_.swap(storage);
}

}  // namespace mirelo
