// Framed animations made into the files guests get: an H.264 MP4 (what phones play inline) and an
// animated WebP (for the gallery and the wall), both made by Debian's ffmpeg program run as a
// child. Its libraries carry GPL parts, so no program of ours links them; the child also keeps a
// crash of the encoder out of the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "status.h"

namespace mirelo {

// The bounds of one animation: a boomerang is at most 4 s of the live view, a stop-motion a
// handful of stills.
inline constexpr std::size_t kAnimationMaxFrames = 96;
// The composed frames of one animation together, as JPEG (≈ 100 KB a 960 × 640 frame).
inline constexpr std::size_t kAnimationMaxBytes = 48 * 1024 * 1024;
// Longer side of the MP4 guests get.
inline constexpr int kAnimationMaxSide = 1080;

// What the page and the log read when an animation cannot be made; the stills are kept.
inline constexpr const char* kAnimationFailed = "动图生成失败，请再拍一次";

struct AnimationFrames {
  // The composed frames in playing order, each a whole JPEG of the same size.
  std::vector<std::string> jpegs;
  double framesPerSecond = 25;
};

enum class AnimationFormat {
  Mp4,   // H.264, yuv420p, +faststart, even sides at most kAnimationMaxSide
  WebP,  // animated, looping, lossy
};

struct AnimationEncoderOptions {
  // The encoder program. Default: Debian's /usr/bin/ffmpeg.
  std::string ffmpeg = "/usr/bin/ffmpeg";
  // Where the encoder's input and output files live while it runs: a folder of the data
  // directory, whose stale ".pending-" files the next start removes.
  std::string scratchFolder;
  // Longest one encode may take; past it the encoder is killed. Default: 15 s.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(15);
};

// The order of a boomerang's frames for `count` recorded ones: forward, then back without
// showing either end twice (0 1 2 3 2 1); the player's loop brings it to 0 again.
std::vector<std::size_t> boomerangOrder(std::size_t count);

// Encodes the frames. InvalidArgument for frames that break the bounds or are not JPEG;
// Unavailable when the encoder is missing, fails or runs past its limit — the error's text is
// kAnimationFailed followed by the reason after a "：", for the log. Leaves no file behind.
// Thread-safe: each call has files of its own.
ErrorOr<std::string> encodeAnimation(const AnimationFrames& frames, AnimationFormat format,
                                     const AnimationEncoderOptions& options);

}  // namespace mirelo
