// The cloud album: background upload of the photo history and the relayed cloud routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "history.h"
#include "http.h"
#include "http_client.h"

namespace mirelo {

// Most uploads one sync run makes; the rest waits for a later run.
inline constexpr int kUploadsPerRun = 24;
// One deadline for all requests of a sync run.
inline constexpr auto kSyncRunTime = std::chrono::seconds(110);

// What a cloud request is bound to: a sync run's deadline, or the page request that waits for it.
struct CloudContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> cancelled;
};

// A history photo read and reduced, ready to be sent.
struct PreparedPhoto {
  std::string photo;
  std::string thumbnail;
  std::string query;  // the upload's path and query below the cloud API base
};
// The operator's text for a cloud album status that ends a run.
std::string cloudIssue(long status);

// The two halves of a run's work on one photo: making it ready (reading it and making its
// thumbnail) and sending it.
enum class CloudStage { Prepare, Send };

struct CloudAlbumOptions {
  // HTTPS origin of the workbench.
  std::string workbenchOrigin;
  // Whether sync runs happen at all (not in a backend).
  bool enabled = true;
  // Told, from the thread doing it, when a run begins and ends a stage; the benchmark times the
  // overlap of the two with it.
  std::function<void(CloudStage, bool begun)> observeStage;
};

// How far the history's photos have reached the album.
struct CloudSummary {
  bool signedIn = false;
  // Whether a run has listed the album since the start.
  bool checked = false;
  bool running = false;
  std::int64_t total = 0, synced = 0, excluded = 0, failed = 0;
  // The run's problem, else the first photo's failure; the sign-in's absence when signed out.
  std::string issue;
};

class CloudAlbum {
 public:
  // The sign-in comes from `account`, asked afresh at each step of a run; the photos from
  // `history`.
  CloudAlbum(CloudAlbumOptions options, Account& account, const PhotoHistory& history)
      : options_(std::move(options)), account_(account), history_(history) {}
  CloudAlbum(const CloudAlbum&) = delete;
  CloudAlbum& operator=(const CloudAlbum&) = delete;

  // Whose sign-in the album uses.
  Account& account() const { return account_; }

  // One sync run; returns at once when another is running.
  void run();
  // One sync run on a thread of its own.
  void startSync();

  // Upload progress as the last runs left it.
  struct Activity {
    bool running = false;
    bool checked = false;
    std::string problem;
    std::set<std::string> known;                // photos the album has, or has deleted
    std::map<std::string, bool> uploaded;       // photo → whether the album keeps it
    std::map<std::string, std::string> failed;  // photo → why it was refused
  };
  Activity activity() const;
  // The progress of the history's photos, of those filed under `event` when given.
  CloudSummary summary(std::optional<std::string_view> event) const;

  // The two halves of sending a history photo: reading it and making its thumbnail, which a
  // sync run does for the next photo while the current one is being sent; and sending it.
  // Preparing fails with NotFound for a photo that is missing, not a regular file or larger
  // than 32 MiB, InvalidArgument when its header is unreadable or declares too many pixels (it
  // will never make a thumbnail), IOError when it cannot be read or decoded. Sending fails
  // with Unavailable without an answer (deadline and cancellation included).
  ErrorOr<PreparedPhoto> preparePhoto(const std::string& name) const;
  ErrorOr<HttpAnswer> sendPhoto(const CloudContext& context, HttpClient& client, const PreparedPhoto& prepared) const;
  // Uploads one history photo with its thumbnail; the album's answer.
  ErrorOr<HttpAnswer> copyCloudPhoto(const CloudContext& context, HttpClient& client, const std::string& name) const;
  // A request to the cloud API base + `path`. POSTs carry the workbench Origin and JSON, or the
  // upload's type and thumbnail length when `thumbnailBytes` is above 0.
  ErrorOr<HttpAnswer> cloudRequest(const CloudContext& context, HttpClient& client, const std::string& method,
                                   const std::string& path, std::size_t thumbnailBytes,
                                   std::vector<std::string_view> body, std::size_t answerLimit) const;

 private:
  // Sets the run-level problem.
  void cloudProblem(std::string text);

  const CloudAlbumOptions options_;
  Account& account_;
  const PhotoHistory& history_;

  // Upload progress; only held for short reads and writes.
  mutable std::mutex activityMu_;
  Activity activity_;  // GUARDED_BY(activityMu_)

  // A run only tries to take it, so runs are strictly one at a time without a queue.
  std::mutex runMu_;
};

// GET /api/cloud/sync-status[?event=…]: how far the history's photos have reached the album.
void replyCloudSyncStatus(CloudAlbum& cloud, Request& request, Response& response);
// POST /api/cloud/sync-retry: starts a run.
void requestCloudSync(CloudAlbum& cloud, Response& response);
// The album routes relayed to the workbench: GET album, image and preview; POST share,
// live-share, delete and revoke.
void relayCloudAlbum(CloudAlbum& cloud, Request& request, Response& response);
void relayCloudImage(CloudAlbum& cloud, Request& request, Response& response);
void relayCloudPreview(CloudAlbum& cloud, Request& request, Response& response);
void shareCloudPhoto(CloudAlbum& cloud, Request& request, Response& response);
void shareLiveAlbum(CloudAlbum& cloud, Account& account, Request& request, Response& response);
void relayCloudDelete(CloudAlbum& cloud, Request& request, Response& response);
void relayCloudRevoke(CloudAlbum& cloud, Request& request, Response& response);
// Any other /api/cloud/ request.
void refuseUnknownCloudRoute(CloudAlbum& cloud, Response& response);

}  // namespace mirelo
