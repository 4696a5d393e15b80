/*
 * Takes a posted job to a JPEG: parses the body, looks up the stills by id, gets the paper from a
 * one-entry cache or decodes it, and hands finishPhoto the compressed stills with whatever was
 * decoded ahead. The photo is then answered directly or, given a capture id, saved in the history.
 * Two process-wide objects, each with its own mutex, carry decoded pictures from one request to
 * the next; decoding runs outside both locks.
 */
#include "finish_route.h"

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base64.h"
#include "finish.h"
#include "media.h"
#include "route.h"

namespace mirelo {

namespace {

// The job carries the windows' masks and at most one colour table.
constexpr std::int64_t kJobLimit = 64 << 20;

// The paper of the last photo, decoded: a booth makes one photo after another on one paper.
class PaperCache {
 public:
  // Two requests that miss at once both decode, and the later one's paper stays. A failed decode
  // leaves the cached paper in place, and a caller's pointer outlives its replacement.
  ErrorOr<std::shared_ptr<const RgbaPicture>> decoded(const SharedText& data) {
    {
      std::lock_guard lock(mu_);
      if (picture_ && text_ == data) return picture_;
    }
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    const std::string_view text = data.str();
    std::string png;
    if (!text.starts_with(kPrefix) || !decodeBase64(text.substr(kPrefix.size()), png))
      return Status::NotFound("相纸不是 PNG 图片");
    auto picture = decodePaperPNG(png);
    if (!picture) return picture.status();
    auto shared = std::make_shared<const RgbaPicture>(std::move(*picture));
    std::lock_guard lock(mu_);
    text_ = data;
    picture_ = shared;
    return shared;
  }

 private:
  std::mutex mu_;
  SharedText text_;                            // GUARDED_BY(mu_)
  std::shared_ptr<const RgbaPicture> picture_;  // GUARDED_BY(mu_)
};

PaperCache& paperCache() {
  static PaperCache cache;
  return cache;
}

// The stills decoded ahead, newest last.
class DecodedAhead {
 public:
  static constexpr std::size_t kKept = 2;

  void prepare(std::string id, std::shared_ptr<const std::string> jpeg) {
    std::promise<std::shared_ptr<const DecodedStill>> promise;
    std::shared_future<std::shared_ptr<const DecodedStill>> decoded = promise.get_future().share();
    {
      std::lock_guard lock(mu_);
      // Queued before the thread starts, so a request that comes mid-decode finds the future and
      // waits instead of decoding again.
      kept_.emplace_back(std::move(id), decoded);
      if (kept_.size() > kKept) kept_.erase(kept_.begin());
    }
    // The thread owns the promise and the JPEG, so dropping the entry from kept_ doesn't disturb a
    // running decode or a request already waiting on it.
    std::thread([promise = std::move(promise), jpeg = std::move(jpeg)]() mutable {
      promise.set_value(std::make_shared<const DecodedStill>(decodeStillWhole(*jpeg)));
    }).detach();
  }

  // The still decoded ahead, once its decode ends; null when it was not.
  std::shared_ptr<const DecodedStill> decoded(std::string_view id) {
    std::shared_future<std::shared_ptr<const DecodedStill>> found;
    {
      std::lock_guard lock(mu_);
      // Runs to the end without a break: of two entries with one id, the newer wins.
      for (const auto& [kept, decoding] : kept_)
        if (kept == id) found = decoding;
    }
    // get() may block until the decode ends, so it is called after mu_ is released; otherwise
    // prepare() would wait too.
    return found.valid() ? found.get() : nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_future<std::shared_ptr<const DecodedStill>>>> kept_;  // GUARDED_BY(mu_)
};

DecodedAhead& decodedAhead() {
  static DecodedAhead ahead;
  return ahead;
}

}  // namespace

void prepareFinishStill(std::string id, std::shared_ptr<const std::string> jpeg) {
  if (jpeg) decodedAhead().prepare(std::move(id), std::move(jpeg));
}

void finishHistoryPhoto(PhotoHistory& history, const FinishStills& stills, const FinishPapers& papers, Request& request,
                        Response& response) {
  std::string body;
  if (!request.readBody(kJobLimit, body)) {
    response.error(413, "合成任务过大");
    return;
  }
  auto job = parseFinishJob(body);
  if (!job) {
    replyError(response, job.status());
    return;
  }
  // Owns the strings that the views in `jpegs` point into, so it must live until finishPhoto
  // returns. Both follow the order of job->stills, which a slot's `shot` indexes.
  std::vector<std::shared_ptr<const std::string>> held;
  std::vector<std::string_view> jpegs;
  for (const auto& id : job->stills) {
    auto still = stills(id);
    if (!still) {
      response.error(404, "没有这张相机照片");
      return;
    }
    jpegs.emplace_back(*still);
    held.push_back(std::move(still));
  }
  // The paper the job carries, else the event's paper by its id.
  std::optional<SharedText> data;
  // Moves the text out: job->paper must not be read after this.
  if (!job->paper.empty()) data = SharedText(std::move(job->paper));
  else data = papers(request.query("event"), request.query("paper"));
  if (!data) {
    response.error(404, "相纸不存在");
    return;
  }
  auto paper = paperCache().decoded(*data);
  if (!paper) {
    replyError(response, paper.status());
    return;
  }
  std::vector<std::shared_ptr<const DecodedStill>> ready;
  // Pushes null for a still not decoded ahead, so that ready[i] stays still i.
  for (const auto& id : job->stills) ready.push_back(decodedAhead().decoded(id));
  auto photo = finishPhoto(*job, jpegs, **paper, ready);
  if (!photo) {
    replyError(response, photo.status());
    return;
  }
  if (request.query("capture").empty()) {
    response.status = 200;
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Type", contentType(MediaKind::Photo));
    response.body = std::move(*photo);
    return;
  }
  const auto saved = history.save(
      request.query("capture"), request.query("event"),
      [&photo](const auto& append) {
        append(*photo);
        return true;
      },
      request.query("camera"));
  replyHistorySave(response, saved);
}

}  // namespace mirelo
