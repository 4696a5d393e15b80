// A recording of the live view, for a boomerang: each frame the live view's reader cuts from the
// moment the recording starts is kept once (the reader's own copy, shared, never copied again),
// until its length has passed or a bound is reached. Frames that stop coming for longer than a
// gap, or a live view that ends or is stopped meanwhile, end the recording with nothing kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// The bounds of one recording: at most 4 s, and no more frames than an animation takes (its
// kAnimationMaxFrames); ≈ 100 KB a 960 × 640 frame keeps it far under its bytes.
inline constexpr auto kRecordingShortest = std::chrono::milliseconds(500);
inline constexpr auto kRecordingLongest = std::chrono::milliseconds(4000);
inline constexpr std::size_t kRecordingMaxFrames = 96;
inline constexpr std::size_t kRecordingMaxBytes = 30 * 1024 * 1024;

// The operator's words for a recording that did not come off.
inline constexpr std::string_view kRecordingGap = "相机画面断续，动图没有录成，请再拍一次";
inline constexpr std::string_view kRecordingLost = "相机画面中断，动图没有录成，请重新连接后再拍";
inline constexpr std::string_view kRecordingBusy = "正在录制动图";
inline constexpr std::string_view kRecordingCancelled = "录制请求已取消";

struct RecordedFrames {
  // The frames in the order the camera sent them, each a whole JPEG.
  std::vector<std::shared_ptr<const std::string>> jpegs;
  // When each came, from the first.
  std::vector<std::chrono::milliseconds> times;
};

class LiveRecording {
 public:
  using Clock = std::chrono::steady_clock;

  // Records `length` from its first frame on; frames further apart than `gap` end it.
  LiveRecording(Clock::duration length, Clock::duration gap) : length_(length), gap_(gap) {}

  // A new frame of the live view, at `at`. False once the recording takes no more. Called by the
  // live view's reader under its field lock: only this recording's own lock is taken inside.
  bool add(std::shared_ptr<const std::string> frame, Clock::time_point at);
  // The live view ended or was stopped under the recording.
  void lose();

  // Waits until the recording is whole or failed, looking at `cancelled` every `poll`.
  // Unavailable with kRecordingGap or kRecordingLost, or Failed with kRecordingCancelled; the
  // frames are dropped then.
  ErrorOr<RecordedFrames> wait(const std::function<bool()>& cancelled, Clock::duration poll);

 private:
  const Clock::duration length_;
  const Clock::duration gap_;

  std::mutex mu_;
  std::condition_variable changed_;
  RecordedFrames frames_;          // GUARDED_BY(mu_)
  Clock::time_point first_{};      // GUARDED_BY(mu_); zero before the first frame
  Clock::time_point last_{};       // GUARDED_BY(mu_)
  std::size_t bytes_ = 0;          // GUARDED_BY(mu_)
  enum class End { None, Whole, Gap, Lost };
  End end_ = End::None;            // GUARDED_BY(mu_)
};

}  // namespace mirelo
