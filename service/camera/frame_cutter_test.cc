/*
 * Feeds byte strings to the cutter read by read, then compares the frames that reached the sink
 * and the most bytes held between reads with what each case allows. A second test hands every
 * frame's storage back from inside the sink, to show that reuse does not spoil later frames.
 */
#include "frame_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelo {
namespace {

using namespace std::string_literals;

struct CutCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> frames;
  // Most bytes the cutter may hold after any read.
  std::size_t maxPending;
};

std::vector<CutCase> cutCases() {
  // The s suffix keeps the zero byte, where a plain literal would end. FF 00 inside the frame is
  // no end marker and must not split it.
  const std::string frame = "\xFF\xD8 one \xFF\x00 \xFF\xD9"s;
  const std::string second = "\xFF\xD8 two \xFF\xD9"s;
  std::vector<CutCase> cases = {
      {"start marker split across reads", {"\xFF"s, "\xD8 one \xFF\x00 \xFF\xD9"s}, {frame}, frame.size()},
      {"end marker split across reads", {"\xFF\xD8 one \xFF\x00 \xFF"s, "\xD9"s}, {frame}, frame.size()},
      {"bytes before the first start marker dropped", {"usage: gphoto2 \xFF\x00\xD9 "s + frame}, {frame}, 1},
      {"no marker ever leaves at most one byte",
       {"Usage: gphoto2 [OPTION...]\n"s, "\xFF\xD9\xD8\xFF\xFF"s, std::string(70000, 'x'), "\xFF"s},
       {},
       1},
      {"two frames in one read arrive in turn", {frame + second}, {frame, second}, 0},
      {"shortest frame", {"\xFF\xD8\xFF\xD9"s}, {"\xFF\xD8\xFF\xD9"s}, 0},
      {"shortest frame a byte a read", {"\xFF"s, "\xD8"s, "\xFF"s, "\xD9"s}, {"\xFF\xD8\xFF\xD9"s}, 3},
      {"end searched from offset two", {"\xFF\xD8\xD9\xFF\xD9"s}, {"\xFF\xD8\xD9\xFF\xD9"s}, 0},
      {"frame over many reads, marker halves at read ends",
       {"\xFF\xD8"s, std::string(40000, 'a') + "\xFF"s, "\x00"s + std::string(40000, 'b') + "\xFF"s, "\xD9"s + second},
       {"\xFF\xD8"s + std::string(40000, 'a') + "\xFF\x00"s + std::string(40000, 'b') + "\xFF\xD9"s, second},
       80006},
  };

  // A start marker followed by more than 16 MiB without an end: everything held is dropped,
  // and the next frame comes through whole.
  CutCase overflow{"16 MiB without an end marker, then a good frame", {"\xFF\xD8"s}, {second}, 0};
  const std::string chunk(64 * 1024, '\x11');
  // Adds 257 chunks of 64 KiB. The 256th brings the frame to 16 MiB plus its two marker bytes,
  // over the limit, so all of it is dropped; the 257th holds no marker and leaves one byte.
  for (std::size_t sent = 0; sent <= FrameCutter::kMaxPending; sent += chunk.size()) overflow.reads.push_back(chunk);
  overflow.reads.push_back(second);
  overflow.maxPending = FrameCutter::kMaxPending;
  cases.push_back(std::move(overflow));
  return cases;
}

TEST(FrameCutter, CutsFramesFromReads) {
  for (const auto& c : cutCases()) {
    SCOPED_TRACE(c.name);
    FrameCutter cutter;
    std::vector<std::string> frames;
    std::size_t mostPending = 0;
    for (const auto& read : c.reads) {
      cutter.append(read, [&](std::string&& f) { frames.push_back(std::move(f)); });
      // Measured after append() returns, so a frame that begins and ends within one read adds
      // nothing; hence the bounds of 0.
      mostPending = std::max(mostPending, cutter.pending());
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_LE(mostPending, c.maxPending);
  }
}

TEST(FrameCutter, FramesStayWholeWhenTheirStorageIsRecycled) {
  FrameCutter cutter;
  std::vector<std::string> copies;
  const std::string a = "\xFF\xD8 aaaa \xFF\xD9"s, b = "\xFF\xD8 bbbb \xFF\xD9"s;
  // As the live-view reader does: each frame's storage comes back while cutting goes on.
  const FrameCutter::Sink sink = [&](std::string&& f) {
    copies.push_back(f);
    cutter.recycle(std::move(f));
  };
  for (int round = 0; round < 3; ++round) {
    // Five bytes stop inside the first frame. The next read ends it and brings the second whole,
    // which is thus cut after storage came back within the same append().
    cutter.append(a.substr(0, 5), sink);
    cutter.append(a.substr(5) + b, sink);
  }
  EXPECT_EQ(copies, (std::vector<std::string>{a, b, a, b, a, b}));
  EXPECT_EQ(cutter.pending(), 0u);
}

}  // namespace
}  // namespace mirelo
