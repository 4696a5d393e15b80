/*
 * Feeds LiveRecording frames with made-up times and checks how it ends. Since add() judges a frame
 * by the time passed in, seconds of live view are played without sleeping, and wait() finds the
 * recording already ended. The second test instead leaves it open, so that wait() itself has to
 * end it.
 */
#include "recording.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using Clock = LiveRecording::Clock;

// Frames handed to a recording at chosen times, as the live view's reader hands them.
TEST(LiveRecording, EndsAtItsLengthOrABoundAndFailsOnAGapOrALoss) {
  // The frames share one string, so 40 sent frames of a megabyte take only one megabyte of memory.
  const auto megabyte = std::make_shared<const std::string>(1024 * 1024, 'x');
  const auto small = std::make_shared<const std::string>(100, 'x');
  const struct {
    const char* what;
    std::shared_ptr<const std::string> frame;
    Clock::duration every;
    std::size_t sent;
    bool lost;  // the live view ends after the frames
    std::size_t kept;
    std::string_view error;
  } cases[] = {
      {"its length, at 30 a second", small, 33ms, 200, false, 61, ""},
      {"the frames' bound", small, 1ms, 200, false, kRecordingMaxFrames, ""},
      {"the bytes' bound", megabyte, 1ms, 40, false, kRecordingMaxBytes / megabyte->size(), ""},
      {"frames further apart than the gap", small, 600ms, 3, false, 0, kRecordingGap},
      {"the live view ends", small, 33ms, 10, true, 0, kRecordingLost},
  };
  for (const auto& c : cases) {
    // With 2 s and frames every 33 ms, frame 60 comes at 1980 ms and is kept, while frame 61 at
    // 2013 ms closes the recording untaken: 61 frames, counted from 0.
    LiveRecording recording(2s, 500ms);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.sent; ++i)
      if (!recording.add(c.frame, start + c.every * i)) break;
    if (c.lost) recording.lose();
    auto frames = recording.wait(nullptr, 10ms);
    if (!c.error.empty()) {
      ASSERT_FALSE(frames.ok()) << c.what;
      EXPECT_EQ(frames.status().error, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(frames.ok()) << c.what << ": " << frames.status().error;
    EXPECT_EQ(frames->jpegs.size(), c.kept) << c.what;
    ASSERT_EQ(frames->times.size(), c.kept) << c.what;
    EXPECT_EQ(frames->times.front(), 0ms) << c.what;
    EXPECT_EQ(frames->times.back(), std::chrono::duration_cast<std::chrono::milliseconds>(c.every * (c.kept - 1))) << c.what;
    // A loss after a whole recording takes nothing away.
    recording.lose();
    // The first wait() moved the frames out, so only the outcome is checked here.
    EXPECT_TRUE(recording.wait(nullptr, 10ms).ok()) << c.what;
  }
}

TEST(LiveRecording, AnAskerThatLeavesEndsIt) {
  LiveRecording recording(2s, 500ms);
  ASSERT_TRUE(recording.add(std::make_shared<const std::string>("frame"), Clock::now()));
  // The frame is fresh, so neither the length nor the gap has passed and the first look at the
  // callback ends the recording.
  const auto frames = recording.wait([] { return true; }, 10ms);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.status().error, kRecordingCancelled);
  EXPECT_FALSE(recording.add(std::make_shared<const std::string>("late"), Clock::now())) << "nothing after the end";
}

}  // namespace
}  // namespace mirelo
