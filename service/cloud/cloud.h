// The cloud album: background upload of the photo history and the relayed cloud routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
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

// How copyCloudPhoto ended when it sent nothing, or that it has an answer.
enum class CopyResult {
  Answered,
  // The photo is missing, not a regular file or larger than 32 MiB.
  NotFound,
  // Its header is unreadable or declares too many pixels: it will never make a thumbnail.
  InvalidImage,
  // No answer, deadline, cancellation, a read or decoding failure.
  Failed,
};

// A history photo read and reduced, ready to be sent.
struct PreparedPhoto {
  // NotFound, InvalidImage or Failed when it cannot be sent; Answered means ready.
  CopyResult result = CopyResult::Failed;
  std::string photo;
  std::string thumbnail;
  std::string query;  // the upload's path and query below the cloud API base
};

// True for a name ending in ".jpg" whose part before it is an identifier.
bool validCloudPhoto(std::string_view name);
// The operator's text for a cloud album status that ends a run.
std::string cloudIssue(long status);

// The two halves of a run's work on one photo: making it ready (reading it and making its
// thumbnail) and sending it.
enum class CloudStage { Prepare, Send };

struct CloudAlbumOptions {
  // The photo history, whose photos the album receives.
  std::string historyFolder;
  // HTTPS origin of the workbench.
  std::string workbenchOrigin;
  // Whether sync runs happen at all (not in a backend).
  bool enabled = true;
  // Told, from the thread doing it, when a run begins and ends a stage; the benchmark times the
  // overlap of the two with it.
  std::function<void(CloudStage, bool begun)> observeStage;
};

class CloudAlbum {
 public:
  // The sign-in comes from `account`, asked afresh at each step of a run.
  CloudAlbum(CloudAlbumOptions options, Account& account) : options_(std::move(options)), account_(account) {}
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

  // The two halves of sending a history photo: reading it and making its thumbnail, which a
  // sync run does for the next photo while the current one is being sent; and sending it.
  PreparedPhoto preparePhoto(const std::string& name) const;
  CopyResult sendPhoto(const CloudContext& context, HttpClient& client, const PreparedPhoto& prepared,
                       HttpAnswer& answer) const;
  // Uploads one history photo with its thumbnail; the answer when the result is Answered.
  CopyResult copyCloudPhoto(const CloudContext& context, HttpClient& client, const std::string& name,
                            HttpAnswer& answer) const;
  // A request to the cloud API base + `path`. POSTs carry the workbench Origin and JSON, or the
  // upload's type and thumbnail length when `thumbnailBytes` is above 0.
  ErrorOr<HttpAnswer> cloudRequest(const CloudContext& context, HttpClient& client, const std::string& method,
                                   const std::string& path, std::size_t thumbnailBytes,
                                   std::vector<std::string_view> body, std::size_t answerLimit) const;

 private:
  friend void replyCloudSyncStatus(CloudAlbum&, const PhotoHistory&, Request&, Response&);

  // Sets the run-level problem.
  void cloudProblem(std::string text);

  const CloudAlbumOptions options_;
  Account& account_;

  // Upload progress; only held for short reads and writes.
  mutable std::mutex activityMu_;
  Activity activity_;  // GUARDED_BY(activityMu_)

  // A run only tries to take it, so runs are strictly one at a time without a queue.
  std::mutex sync_;
};

// GET /api/cloud/sync-status[?event=…]: how far the history's photos have reached the album.
void replyCloudSyncStatus(CloudAlbum& cloud, const PhotoHistory& history, Request& request, Response& response);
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
