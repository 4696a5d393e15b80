/*
 * Checks the encoder and the save route against real tools: encodeAnimation runs the installed
 * ffmpeg, and ffprobe reads back the MP4s. Small shell scripts take the encoder's place where a
 * failure or a hang is wanted. The route tests post numbered frames to an in-process service and
 * look at the answer, the served files and the history folder. Files left behind are looked for
 * after successes and failures, by name prefix in the scratch folder and by a full listing in the
 * history folder.
 */
#include "animation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json.h"
#include "subprocess.h"
#include "testing/in_process.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::RgbImage;
using testkit::TempDir;

// A frame whose colour moves with `index`, so the encoder cannot fold the frames into one.
std::string frame(int width, int height, int index) {
  RgbImage image{width, height, 3, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      // Each channel wraps at 256 and moves by its own step per frame: the top left pixel is (0,
      // 0, 0) in frame 0 and (18, 10, 40) in frame 2, before JPEG rounding.
      p[0] = static_cast<unsigned char>((x + index * 9) & 255);
      p[1] = static_cast<unsigned char>((y * 2 + index * 5) & 255);
      p[2] = static_cast<unsigned char>(index * 20 & 255);
    }
  return testkit::encodeJpeg(image, 85);
}

AnimationFrames frames(int count, int width, int height, double rate = 25) {
  AnimationFrames out;
  out.framesPerSecond = rate;
  for (int i = 0; i < count; ++i) out.jpegs.push_back(frame(width, height, i));
  return out;
}

// What ffprobe says of the encoded file's first video stream.
struct Probe {
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
  std::string pixelFormat;
};

Probe probe(const std::string& bytes, const TempDir& dir) {
  const auto file = (dir / "probe.bin").string();
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before ffprobe opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  const auto report = (dir / "probe.txt").string();
  SpawnOptions options;
  // The shell is there for the redirect into a file, read once the child has ended. -count_frames
  // decodes the stream, so nb_read_frames is the number of frames that really decode, not a figure
  // from the container; nw=1 leaves plain key=value lines for the loop below.
  options.arguments = {"/bin/sh", "-c",
                       "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=codec_name,width,height,nb_read_frames,pix_fmt -of default=nw=1 '" +
                           file + "' > '" + report + "'"};
  auto run = runWithLimit(options, std::chrono::seconds(20));
  Probe out;
  // A probe that fails gives an empty codec and zero sizes, so the caller's comparisons fail and
  // name the case.
  if (!run || !run->status.success()) return out;
  std::istringstream lines(testkit::readText(report));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "codec_name") out.codec = value;
    if (key == "width") out.width = std::stoi(value);
    if (key == "height") out.height = std::stoi(value);
    if (key == "nb_read_frames") out.frames = std::stoi(value);
    if (key == "pix_fmt") out.pixelFormat = value;
  }
  return out;
}

bool leftNothing(const TempDir& dir) {
  // The scratch names of encodeAnimation begin with .pending-; the probe files and scripts that
  // tests put in the same folder do not, and are passed over.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with(".pending-")) return false;
  return true;
}

TEST(Animation, BoomerangPlaysForwardThenBackWithoutRepeatingItsEnds) {
  using Order = std::vector<std::size_t>;
  // The way back starts at count - 2 and stops at 1. For 4 frames that adds 2 and 1; for 2 it
  // would start at 0, so nothing is added.
  EXPECT_EQ(boomerangOrder(0), Order{});
  EXPECT_EQ(boomerangOrder(1), (Order{0}));
  EXPECT_EQ(boomerangOrder(2), (Order{0, 1}));
  EXPECT_EQ(boomerangOrder(4), (Order{0, 1, 2, 3, 2, 1}));
}

TEST(Animation, EncodesWhatPhonesPlayAndTheWallShows) {
  TempDir dir;
  const AnimationEncoderOptions options{.scratchFolder = dir.path()};
  struct Case {
    const char* what;
    AnimationFrames frames;
    AnimationFormat format;
    Probe expected;
  };
  // The sizes follow from scaleFilter. 321 x 179 is under 1080, so the factor is 1 and each side
  // drops to the even number below: 320 x 178. 1600 x 1200 has the factor 1080/1600 = 0.675, which
  // gives 1080 x 810.
  const Case cases[] = {
      {"a stop-motion of six frames", frames(6, 320, 240, 4), AnimationFormat::Mp4, {"h264", 320, 240, 6, "yuv420p"}},
      {"odd sides are made even for 4:2:0", frames(3, 321, 179), AnimationFormat::Mp4, {"h264", 320, 178, 3, "yuv420p"}},
      {"larger than a phone needs: the longer side 1080", frames(2, 1600, 1200), AnimationFormat::Mp4, {"h264", 1080, 810, 2, "yuv420p"}},
      {"the wall's WebP", frames(4, 320, 240), AnimationFormat::WebP, {"webp", 320, 240, 0, ""}},
  };
  for (const auto& c : cases) {
    auto encoded = encodeAnimation(c.frames, c.format, options);
    ASSERT_TRUE(encoded.ok()) << c.what << ": " << encoded.status().error;
    if (c.format == AnimationFormat::Mp4) {
      // faststart: the index comes before the media, so a phone starts playing at once.
      EXPECT_LT(encoded->find("moov"), encoded->find("mdat")) << c.what;
      const Probe seen = probe(*encoded, dir);
      EXPECT_EQ(seen.codec, c.expected.codec) << c.what;
      EXPECT_EQ(seen.width, c.expected.width) << c.what;
      EXPECT_EQ(seen.height, c.expected.height) << c.what;
      EXPECT_EQ(seen.frames, c.expected.frames) << c.what;
      EXPECT_EQ(seen.pixelFormat, c.expected.pixelFormat) << c.what;
    } else {
      // A WebP file is a RIFF container: the tag, four bytes of size, then the form type at offset
      // 8. The ANIM chunk belongs to animated files, so a single still would fail the last check.
      EXPECT_EQ(encoded->substr(0, 4), "RIFF") << c.what;
      EXPECT_EQ(encoded->substr(8, 4), "WEBP") << c.what;
      EXPECT_NE(encoded->find("ANIM"), std::string::npos) << c.what << ": animated";
    }
    EXPECT_TRUE(leftNothing(dir)) << c.what;
  }
}

TEST(Animation, RefusalsAndEncoderFailuresSayWhyAndLeaveNothing) {
  TempDir dir;
  // The script ignores the arguments it is given. It needs the execute bit because encodeAnimation
  // tests X_OK before it starts anything; without it each script case would end as a missing
  // encoder.
  const auto script = [&](const char* name, const char* body) {
    const auto path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  AnimationFrames notJpeg = frames(3, 64, 48);
  notJpeg.jpegs[1] = "GIF89a";
  AnimationFrames truncated = frames(3, 64, 48);
  // Cut to 40 bytes, the frame still opens with the JPEG signature, so it passes encodeAnimation's
  // own test and reaches ffmpeg.
  truncated.jpegs[2].resize(40);
  AnimationFrames tooMany = frames(1, 16, 16);
  tooMany.jpegs.resize(kAnimationMaxFrames + 1, tooMany.jpegs[0]);
  struct Case {
    const char* what;
    AnimationFrames frames;
    std::string ffmpeg;
    std::chrono::milliseconds limit;
    StatusCode code;
    std::string said;  // the start of the error's text
  };
  // The first four rows are refused before any program is looked for. The fails script writes to a
  // standard error that is discarded and leaves no FFREPORT log, so the reason becomes the exit
  // code, 3. In hangs, exec makes sleep the child itself, so the kill at 300 ms ends it and no
  // sleep lives on under a dead shell. silent exits with 0, which shows that success also takes an
  // output file.
  const Case cases[] = {
      {"one frame is no animation", frames(1, 64, 48), "/usr/bin/ffmpeg", std::chrono::seconds(15), StatusCode::InvalidArgument, "动图需要"},
      {"over the frame bound", tooMany, "/usr/bin/ffmpeg", std::chrono::seconds(15), StatusCode::InvalidArgument, "动图需要"},
      {"a frame that is not JPEG", notJpeg, "/usr/bin/ffmpeg", std::chrono::seconds(15), StatusCode::InvalidArgument, "动图的帧不是 JPEG"},
      {"no frame rate", {frames(3, 64, 48).jpegs, 0}, "/usr/bin/ffmpeg", std::chrono::seconds(15), StatusCode::InvalidArgument, "动图帧率无效"},
      {"the encoder is missing", frames(3, 64, 48), (dir / "nothing").string(), std::chrono::seconds(15), StatusCode::Unavailable, kAnimationFailed},
      {"the encoder fails", frames(3, 64, 48), script("fails", "echo 'codec broke' >&2; exit 3"), std::chrono::seconds(15), StatusCode::Unavailable, kAnimationFailed},
      {"the encoder hangs past its limit", frames(3, 64, 48), script("hangs", "exec sleep 30"), std::chrono::milliseconds(300), StatusCode::Unavailable, std::string(kAnimationFailed) + "：编码超过"},
      {"the encoder writes nothing", frames(3, 64, 48), script("silent", "exit 0"), std::chrono::seconds(15), StatusCode::Unavailable, std::string(kAnimationFailed) + "：编码器没有写出文件"},
  };
  for (const auto& c : cases) {
    auto encoded = encodeAnimation(c.frames, AnimationFormat::Mp4,
                                   {.ffmpeg = c.ffmpeg, .scratchFolder = dir.path(), .timeLimit = c.limit});
    ASSERT_FALSE(encoded.ok()) << c.what;
    EXPECT_EQ(encoded.status().code, c.code) << c.what;
    EXPECT_TRUE(encoded.status().error.starts_with(c.said)) << c.what << ": " << encoded.status().error;
    EXPECT_TRUE(leftNothing(dir)) << c.what;
  }
  // A frame cut short: ffmpeg itself refuses or drops it; either way no half-made file remains.
  auto cut = encodeAnimation(truncated, AnimationFormat::Mp4, {.scratchFolder = dir.path()});
  EXPECT_TRUE(leftNothing(dir));
  // What ffmpeg does with the cut frame is left open, so a success is accepted; an error must come
  // from the encode, not from the frame checks.
  if (!cut.ok()) {
    EXPECT_TRUE(cut.status().error.starts_with(kAnimationFailed)) << cut.status().error;
  }
}

// ---- The save route ------------------------------------------------------------------------------

constexpr std::string_view kCapture = "0123456789abcdef0123456789abcdef";

// The frames as the page posts them: one body, their lengths in X-Frame-Lengths.
testkit::HttpReply postFrames(const testkit::InProcessService& service, std::string_view query,
                              const std::vector<std::string>& jpegs) {
  std::string body, lengths;
  for (const auto& jpeg : jpegs) {
    // Commas stand between lengths with no space, as the route's number parser would refuse one:
    // "700,650".
    if (!lengths.empty()) lengths += ',';
    lengths += std::to_string(jpeg.size());
    body += jpeg;
  }
  return service.post("/api/history/save-animation?" + std::string(query), body, {{"X-Frame-Lengths", lengths}});
}

std::string errorOf(const testkit::HttpReply& reply) {
  boost::json::value parsed;
  if (!parseFirstValue(reply.body, parsed).ok() || !parsed.is_object() || !parsed.as_object().contains("error")) return {};
  return std::string(parsed.at("error").as_string());
}

// The history folder's entries, temporary ones included.
std::vector<std::string> historyFiles(const testkit::InProcessService& service) {
  std::vector<std::string> names;
  std::error_code ignored;
  // With the error_code, a history folder that does not exist gives an empty list instead of an
  // exception; the refusal tests compare against that.
  for (const auto& entry : fs::directory_iterator(service.dataDir() + "/history", ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SaveAnimation, KeepsTheVideoWithTheMiddleFrameAsPosterOnce) {
  TempDir probes;
  testkit::InProcessService service;
  // Opened before the first save, so that the events of both saves reach this stream.
  auto news = service.open("/api/news", {{"X-Mirelo-Token", service.token()}});
  const auto sent = frames(5, 480, 320).jpegs;
  // Five frames sent as a boomerang play 0 1 2 3 4 3 2 1, hence 8. The second capture id differs
  // from kCapture but has its 32 characters, so the two cases make two items.
  const struct {
    const char* what;
    std::string query;
    int frames;
  } cases[] = {
      {"a stop-motion plays as sent", "capture=" + std::string(kCapture) + "&event=e1&fps=4", 5},
      {"a boomerang plays forward and back", "capture=" + std::string(31, 'b') + "0&event=e1&fps=15&boomerang=1", 8},
  };
  for (const auto& c : cases) {
    const auto reply = postFrames(service, c.query, sent);
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    boost::json::value answer;
    ASSERT_TRUE(parseFirstValue(reply.body, answer).ok());
    const std::string id(answer.at("id").as_string()), media(answer.at("media").as_string());
    EXPECT_TRUE(id.ends_with(".jpg") && media == id.substr(0, id.size() - 4) + ".mp4") << c.what << ": " << reply.body;
    const auto video = service.get("/api/history/image/" + media);
    ASSERT_EQ(video.status, 200) << c.what;
    EXPECT_EQ(video.header("Content-Type"), "video/mp4");
    const Probe seen = probe(video.body, probes);
    EXPECT_EQ(seen.codec, "h264") << c.what;
    EXPECT_EQ(seen.width, 480) << c.what;
    EXPECT_EQ(seen.height, 320) << c.what;
    EXPECT_EQ(seen.frames, c.frames) << c.what;
    // Five frames put the middle at 5 / 2 = 2, counted as sent, also for the boomerang. The bytes
    // must equal the sent JPEG, so the poster is not encoded again.
    EXPECT_EQ(service.get("/api/history/image/" + id).body, sent[2]) << c.what << ": the middle frame is the poster";
    // The pages are told as of a photo: by the poster, with the video beside it.
    const std::string told = "\"event\":\"e1\",\"media\":\"" + media + "\",\"photo\":\"" + id + "\"";
    EXPECT_NE(news->readUntil(told, 10s).find(told), std::string::npos) << c.what << ": " << news->received();
  }

  // Saved again, as a page whose answer was lost saves it: one item, its video as it was.
  const std::string before = service.get("/api/history/image/" + std::string(kCapture) + ".mp4").body;
  const auto again = postFrames(service, cases[0].query, frames(5, 480, 320).jpegs);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(service.get("/api/history/image/" + std::string(kCapture) + ".mp4").body, before);
  boost::json::value listing;
  ASSERT_TRUE(parseFirstValue(service.get("/api/history").body, listing).ok());
  ASSERT_EQ(listing.as_array().size(), 2u);
  for (const auto& item : listing.as_array()) {
    EXPECT_TRUE(item.as_object().contains("media")) << boost::json::serialize(item);
  }
  EXPECT_EQ(historyFiles(service).size(), 6u) << "two videos, two posters, two sidecars";
}

TEST(SaveAnimation, RefusesFramesThatBreakTheRulesAndKeepsNothing) {
  testkit::InProcessService service;
  const auto good = frames(3, 64, 48).jpegs;
  const std::string query = "capture=" + std::string(kCapture) + "&event=e1&fps=10";
  auto notJpeg = good;
  notJpeg[1] = "GIF89a-not-a-frame";
  // The route itself refuses the first five rows, with kBadFrames. 96 / 2 + 2 = 50 frames would
  // play as 98, while 49 would just fit. The next two are refused by encodeAnimation with its own
  // texts. The bad capture id gets through the encode and is refused by the history, so that row
  // needs a working ffmpeg.
  const struct {
    const char* what;
    // "-" posts without the header; any other text goes out as it stands.
    std::string lengths;  // empty: as the frames give them
    std::vector<std::string> jpegs;
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"no lengths", "-", good, query, 400, "动图的帧无效"},
      {"lengths that do not add up to the body", "10,20,30", good, query, 400, "动图的帧无效"},
      {"one frame", "", {good[0]}, query, 400, "动图的帧无效"},
      {"more frames than an animation takes", "", std::vector<std::string>(kAnimationMaxFrames + 1, good[0]), query, 400, "动图的帧无效"},
      {"a boomerang over the frame bound", "", std::vector<std::string>(kAnimationMaxFrames / 2 + 2, good[0]), query + "&boomerang=1", 400, "动图的帧无效"},
      {"a frame that is no JPEG", "", notJpeg, query, 400, "动图的帧不是 JPEG"},
      {"no frame rate", "", good, "capture=" + std::string(kCapture), 400, "动图帧率无效"},
      {"a bad capture id", "", good, "capture=nope&fps=10", 400, "拍摄编号无效"},
  };
  for (const auto& c : cases) {
    testkit::HttpReply reply;
    if (c.lengths.empty()) {
      reply = postFrames(service, c.query, c.jpegs);
    } else {
      std::string body;
      for (const auto& jpeg : c.jpegs) body += jpeg;
      testkit::Headers headers;
      if (c.lengths != "-") headers.emplace_back("X-Frame-Lengths", c.lengths);
      reply = service.post("/api/history/save-animation?" + c.query, body, headers);
    }
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.what;
    EXPECT_EQ(historyFiles(service), std::vector<std::string>{}) << c.what;
  }
}

TEST(SaveAnimation, AFailedEncodeSaysSoAndWritesNothing) {
  TempDir tools;
  const auto failing = (tools / "ffmpeg").string();
  std::ofstream(failing) << "#!/bin/sh\necho 'x264 broke' >&2\nexit 1\n";
  ::chmod(failing.c_str(), 0755);
  testkit::InProcessService service(Mode::Client, {}, {.ffmpeg = failing});
  const auto reply = postFrames(service, "capture=" + std::string(kCapture) + "&event=e1&fps=10", frames(4, 64, 48).jpegs);
  EXPECT_EQ(reply.status, 503);
  // Equal, not just a prefix: the reason after the "：" goes to the log and must not reach the
  // page.
  EXPECT_EQ(errorOf(reply), kAnimationFailed);
  EXPECT_EQ(historyFiles(service), std::vector<std::string>{});
  EXPECT_EQ(service.get("/api/history").body, "[]\n");
}

}  // namespace
}  // namespace mirelo
