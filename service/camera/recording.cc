#include "recording.h"

#include <algorithm>

namespace mirelo {

bool LiveRecording::add(std::shared_ptr<const std::string> frame, Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (end_ != End::None) return false;
  if (!frames_.jpegs.empty() && at - last_ > gap_) {
    end_ = End::Gap;
  } else if (!frames_.jpegs.empty() && (frames_.jpegs.size() >= kRecordingMaxFrames ||
                                        bytes_ + frame->size() > kRecordingMaxBytes || at - first_ > length_)) {
    // A frame that would break a bound is not taken: the recording is whole with those before it.
    end_ = End::Whole;
  } else {
    if (frames_.jpegs.empty()) first_ = at;
    bytes_ += frame->size();
    last_ = at;
    frames_.times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - first_));
    frames_.jpegs.push_back(std::move(frame));
    if (frames_.jpegs.size() == kRecordingMaxFrames) end_ = End::Whole;
  }
  changed_.notify_all();
  return end_ == End::None;
}

void LiveRecording::lose() {
  std::lock_guard lock(mu_);
  if (end_ != End::None) return;
  end_ = End::Lost;
  changed_.notify_all();
}

ErrorOr<RecordedFrames> LiveRecording::wait(const std::function<bool()>& cancelled, Clock::duration poll) {
  const auto started = Clock::now();
  std::unique_lock lock(mu_);
  while (end_ == End::None) {
    const auto now = Clock::now();
    if (!frames_.jpegs.empty() && now - first_ >= length_) {
      end_ = End::Whole;
      break;
    }
    // No frame yet, or none since the last, for longer than a gap: the frames stopped while the
    // live view still ran.
    if (now - (frames_.jpegs.empty() ? started : last_) > gap_) {
      end_ = End::Gap;
      break;
    }
    if (cancelled && cancelled()) {
      end_ = End::Lost;
      frames_ = {};
      return Status::Error(std::string(kRecordingCancelled));
    }
    auto pause = std::min(poll, gap_);
    if (!frames_.jpegs.empty()) pause = std::min(pause, first_ + length_ - now);
    changed_.wait_for(lock, pause);
  }
  if (end_ == End::Whole) return std::move(frames_);
  const bool gap = end_ == End::Gap;
  frames_ = {};
  return Status::Unavailable(std::string(gap ? kRecordingGap : kRecordingLost));
}

}  // namespace mirelo
