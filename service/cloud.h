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

#include "workbench_client.h"

namespace mirelo {

class App;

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
// Starts one sync run on its own thread; it ends at once when another is running.
void startCloudSync(App& app);

class CloudAlbum {
 public:
  explicit CloudAlbum(App& app);

  // One sync run (App::syncCloudPhotos).
  void run();

  // The signed-in workbench client, or none. Takes the account lock briefly.
  std::shared_ptr<WorkbenchClient> cloudClient();
  // A request to the cloud API base + `path`. POSTs carry the workbench Origin and JSON, or the
  // upload's type and thumbnail length when `thumbnailBytes` is above 0.
  bool cloudRequest(const CloudContext& context, WorkbenchClient& client, const std::string& method,
                    const std::string& path, std::size_t thumbnailBytes, std::vector<std::string_view> body,
                    std::size_t answerLimit, ClientAnswer& answer, std::string& error);
  // Uploads one history photo with its thumbnail; the answer when the result is Answered.
  CopyResult copyCloudPhoto(const CloudContext& context, WorkbenchClient& client, const std::string& name,
                            ClientAnswer& answer);
  // The two halves of copyCloudPhoto: reading the photo and making its thumbnail, which a sync run
  // does for the next photo while the current one is being sent; and sending it.
  PreparedPhoto preparePhoto(const std::string& name);
  CopyResult sendPhoto(const CloudContext& context, WorkbenchClient& client, const PreparedPhoto& prepared,
                       ClientAnswer& answer);
  // Sets the run-level problem.
  void cloudProblem(std::string text);

  // Told, from the thread doing it, when a run begins and ends making a photo ready (reading it
  // and making its thumbnail) and sending it; the benchmark times the overlap of the two with it.
  // Set before any run starts.
  enum class Stage { Prepare, Send };
  std::function<void(Stage, bool begun)> observeStage;

  // Upload progress; guarded by activityMu, which is only held for short reads and writes.
  std::mutex activityMu;
  bool running = false;                        // GUARDED_BY(activityMu)
  bool checked = false;                        // GUARDED_BY(activityMu)
  std::string problem;                         // GUARDED_BY(activityMu)
  std::set<std::string> known;                 // GUARDED_BY(activityMu)
  std::map<std::string, bool> uploaded;        // GUARDED_BY(activityMu)
  std::map<std::string, std::string> failed;   // GUARDED_BY(activityMu)

 private:
  App& app_;
  // cloudSync: a run only tries to take it, so runs are strictly one at a time without a queue.
  std::mutex sync_;
};

}  // namespace mirelo
