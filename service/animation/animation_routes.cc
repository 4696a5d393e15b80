/*
 * Turns one POST of JPEGs laid end to end into a video and its poster in the photo history. The
 * frame lengths are parsed first, since their sum is what the body is read and measured against.
 * The slices of the body are then copied in playing order, encoded, and handed to the history with
 * one of them as poster. A step that fails answers at once and returns, so the history is reached
 * only after a finished encode.
 */
#include "animation_routes.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "json.h"
#include "log.h"
#include "media.h"
#include "route.h"

namespace mirelo {

namespace {

constexpr std::string_view kBadFrames = "动图的帧无效";

// The lengths of X-Frame-Lengths: 2 to kAnimationMaxFrames positive numbers that add up to at
// most kAnimationMaxBytes; none for anything else.
std::optional<std::vector<std::size_t>> frameLengths(std::string_view list) {
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    std::size_t length = 0;
    const auto [end, problem] = std::from_chars(item.data(), item.data() + item.size(), length);
    // from_chars stops at the first character that is no digit, so the end test is what refuses
    // "12x"; an empty item, as in "10,,20", and a zero are refused too.
    if (item.empty() || problem != std::errc() || end != item.data() + item.size() || length == 0) return std::nullopt;
    total += length;
    if (total > kAnimationMaxBytes || lengths.size() == kAnimationMaxFrames) return std::nullopt;
    lengths.push_back(length);
  }
  if (lengths.size() < 2) return std::nullopt;
  return lengths;
}

}  // namespace

void saveHistoryAnimation(PhotoHistory& history, const AnimationEncoderOptions& encoder, Request& request,
                          Response& response) {
  const auto lengths = frameLengths(request.header("X-Frame-Lengths"));
  const std::string rate = request.query("fps");
  double framesPerSecond = 0;
  const auto [end, problem] = std::from_chars(rate.data(), rate.data() + rate.size(), framesPerSecond);
  // An empty or malformed rate becomes 0, which encodeAnimation refuses as outside 1 to 60, so the
  // page gets that function's error text.
  if (rate.empty() || problem != std::errc() || end != rate.data() + rate.size()) framesPerSecond = 0;
  const bool boomerang = request.query("boomerang") == "1";
  std::size_t total = 0;
  for (const auto length : lengths.value_or(std::vector<std::size_t>{})) total += length;
  std::string body;
  // The whole body is read before any answer, as the page sends it whole.
  if (!request.readBody(static_cast<std::int64_t>(total), body) || !lengths || body.size() != total) {
    response.error(400, kBadFrames);
    return;
  }
  // A boomerang of n frames plays 2n - 2: 49 sent make 96 and pass, 50 make 98 and are refused.
  if (boomerang && boomerangOrder(lengths->size()).size() > kAnimationMaxFrames) {
    response.error(400, kBadFrames);
    return;
  }

  AnimationFrames frames{.framesPerSecond = framesPerSecond};
  std::vector<std::string_view> sent;
  for (std::size_t at = 0; const auto length : *lengths) {
    sent.emplace_back(body.data() + at, length);
    at += length;
  }
  if (boomerang) {
    for (const auto index : boomerangOrder(sent.size())) frames.jpegs.emplace_back(sent[index]);
  } else {
    for (const auto frame : sent) frames.jpegs.emplace_back(frame);
  }
  const std::string poster(sent[sent.size() / 2]);
  // The views in sent end with the old body; frames.jpegs and poster already hold copies, which is
  // why both are filled above.
  body = {};
  auto video = encodeAnimation(frames, AnimationFormat::Mp4, encoder);
  if (!video) {
    if (video.code() == StatusCode::InvalidArgument) {
      response.error(400, video.error());
    } else {
      // The page reads the fixed text; the log the encoder's reason after it.
      logLine("animation: " + video.error());
      response.error(503, kAnimationFailed);
    }
    return;
  }
  // The source holds a reference, so the string given to whole must outlive the save; video and
  // poster both do.
  const auto whole = [](const std::string& bytes) -> PhotoSource {
    return [&bytes](const auto& append) {
      append(bytes);
      return true;
    };
  };
  const auto saved = history.saveWithPoster(request.query("capture"), request.query("event"), MediaKind::Video,
                                            whole(*video), whole(poster));
  if (!saved) {
    if (saved.code() == StatusCode::IOError) response.error(500, saved.error());
    else replyError(response, saved.status());
    return;
  }
  std::string reply = "{\"id\":";
  appendJsonString(reply, posterName(*saved));
  reply += ",\"media\":";
  appendJsonString(reply, *saved);
  reply += '}';
  response.json(200, std::move(reply));
}

}  // namespace mirelo
