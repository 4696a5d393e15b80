// Cuts a stream of concatenated JPEG images (the camera tool's live view) into single frames.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mirelo {

// Bytes from a read go in through append(); every complete frame (FF D8 … FF D9) comes out
// through the sink, in order. The stream is trusted only for its markers: anything before a
// start marker is dropped, and a frame that never ends is dropped once it passes kMaxPending.
//
// Each frame is gathered in storage of its own from its start marker on, and that storage is
// handed to the sink: every byte is copied once, from the read into the frame that keeps it.
class FrameCutter {
 public:
  // More bytes than this pending after cutting are all dropped.
  static constexpr std::size_t kMaxPending = 16 * 1024 * 1024;

  using Sink = std::function<void(std::string&& frame)>;

  void append(std::string_view bytes, const Sink& sink);

  // Bytes held for the next read: the frame so far, or at most one byte before a start marker.
  std::size_t pending() const { return pending_.size(); }

  // Offers the storage of a frame nobody needs any more for the next frame, which then needs
  // no fresh memory.
  void recycle(std::string&& storage);

 private:
  // Takes bytes of the current frame up to and including its end marker, if `bytes` holds it.
  // Returns how many bytes were taken; sets `complete` when the frame ended.
  std::size_t continueFrame(std::string_view bytes, bool& complete);

  std::string pending_;
  std::string spare_;  // storage for the next frame, from recycle()
  bool inFrame_ = false;  // whether pending_ begins with a start marker
  // Storage reserved for a new frame: a little more than the last one, so a frame seldom grows.
  std::size_t expected_ = 0;
};

}  // namespace mirelo
