#include "animation.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

#include "files.h"
#include "ids.h"
#include "media.h"
#include "subprocess.h"

extern char** environ;

namespace mirelo {

namespace {

// Removes the encoder's files however the encode ends.
struct ScratchFiles {
  std::vector<std::string> paths;
  ~ScratchFiles() {
    for (const auto& path : paths) std::remove(path.c_str());
  }
};

Status unavailable(std::string_view reason) {
  return Status::Unavailable(std::string(kAnimationFailed) + "：" + std::string(reason));
}

// The encoder's own words for a failure: the last line it logged (FFREPORT keeps errors only).
std::string lastLogLine(const std::string& path) {
  auto text = readFile(path, {.limit = 1 << 20});
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  const auto newline = rest.rfind('\n');
  return std::string(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
}

std::string formatRate(double framesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", framesPerSecond);
  return text;
}

// Whole-pixel scaling that keeps the aspect, never enlarges, and leaves both sides even, as
// 4:2:0 needs.
std::string scaleFilter(int longest) {
  const std::string factor = "min(1\\," + std::to_string(longest) + "/max(iw\\,ih))";
  return "scale=w='trunc(" + factor + "*iw/2)*2':h='trunc(" + factor + "*ih/2)*2'";
}

std::vector<std::string> encoderArguments(AnimationFormat format) {
  switch (format) {
    case AnimationFormat::Mp4:
      // veryfast at CRF 23: a 3 s boomerang in well under a second on two cores, under 1 MB.
      return {"-vf", scaleFilter(kAnimationMaxSide), "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
              "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-f", "mp4"};
    case AnimationFormat::WebP:
      // The wall and the gallery show it small: 720 px, and the encoder's faster effort.
      return {"-vf", scaleFilter(720), "-c:v", "libwebp_anim", "-lossless", "0", "-quality", "75",
              "-compression_level", "3", "-loop", "0", "-f", "webp"};
  }
  return {};
}

}  // namespace

std::vector<std::size_t> boomerangOrder(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) order.push_back(i);
  for (std::size_t i = count >= 2 ? count - 2 : 0; i >= 1 && i < count; --i) order.push_back(i);
  return order;
}

ErrorOr<std::string> encodeAnimation(const AnimationFrames& frames, AnimationFormat format,
                                     const AnimationEncoderOptions& options) {
  if (frames.jpegs.size() < 2 || frames.jpegs.size() > kAnimationMaxFrames)
    return Status::InvalidArgument("动图需要 2 到 " + std::to_string(kAnimationMaxFrames) + " 帧");
  if (!(frames.framesPerSecond >= 1 && frames.framesPerSecond <= 60)) return Status::InvalidArgument("动图帧率无效");
  std::size_t total = 0;
  for (const auto& jpeg : frames.jpegs) {
    if (!hasSignature(MediaKind::Photo, jpeg)) return Status::InvalidArgument("动图的帧不是 JPEG");
    total += jpeg.size();
  }
  if (total > kAnimationMaxBytes) return Status::InvalidArgument("动图超过 48MB");
  if (access(options.ffmpeg.c_str(), X_OK) != 0) return unavailable("找不到 " + options.ffmpeg);

  // Hidden ".pending-" names: a crash mid-encode leaves nothing the next start keeps.
  const std::string stem = options.scratchFolder + "/.pending-animation-" + randID();
  ScratchFiles scratch{{stem + ".mjpeg", stem + ".out", stem + ".log"}};
  const std::string& input = scratch.paths[0];
  const std::string& output = scratch.paths[1];
  const std::string& log = scratch.paths[2];
  {
    // The frames go to the encoder as one stream of JPEGs; no flush to the disk is needed for a
    // file read back at once and removed.
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    for (const auto& jpeg : frames.jpegs) file.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    file.close();
    if (!file) return unavailable("写入 " + input + " 失败");
  }

  SpawnOptions spawn;
  spawn.arguments = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "2",
                     "-f", "mjpeg", "-framerate", formatRate(frames.framesPerSecond), "-i", input, "-an"};
  for (auto& argument : encoderArguments(format)) spawn.arguments.push_back(std::move(argument));
  spawn.arguments.insert(spawn.arguments.end(), {"-y", output});
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::string_view(*entry).substr(0, 9) != "FFREPORT=") spawn.environment.emplace_back(*entry);
  // ffmpeg's own log, errors only, in a file: the reason of a failure without a pipe to drain.
  spawn.environment.push_back("FFREPORT=file=" + log + ":level=16");
  spawn.standardError = Output::Discard;

  auto run = runWithLimit(spawn, options.timeLimit);
  if (!run) return unavailable(run.status().error);
  if (run->killed) return unavailable("编码超过 " + std::to_string(options.timeLimit.count() / 1000) + " 秒");
  if (!run->status.success()) {
    const std::string reason = lastLogLine(log);
    return unavailable(reason.empty() ? "编码器退出码 " + std::to_string(run->status.code) : reason);
  }
  auto encoded = readFile(output, {.limit = kAnimationMaxBytes});
  if (!encoded || encoded->empty()) return unavailable("编码器没有写出文件");
  return std::move(*encoded);
}

}  // namespace mirelo
