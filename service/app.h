// The service object: the subsystems of one running service and the gate every request passes.
//
// Locking. Each mutex guards the fields of its own subsystem; a class with one calls it mu_, a
// class with several names each after what it guards (activityMu_, saveMu_). Where two are held
// at once they are taken in this order, never the other way:
//   1. Account::mu_ — the sign-in and the order and design lists. Held by every account
//      operation from start to end, network exchanges included (a sign-in or an import is one
//      step for the operator). The only lock ever taken before Store::mu_ (an import's commit).
//   2. Store::mu_ — the persisted state. The routes marked Lock::Store in the route table run
//      under it (the pages, the event reads, the capture preferences, the sync, the published
//      list). Photos and papers are never read under it, so one slow sender holds up no one:
//      adding or importing papers, /api/photo, /api/publish and /api/upload/ read and check their
//      bodies unlocked, holding it only for a short check of the event named (before) and for
//      copy → compute → persist (after); a received photo is stored without it. Only the sync's
//      small settings body is read under it, as that exchange holds it throughout.
// The other locks are never held while taking those two, with one exception:
//   - CloudAlbum::runMu_ (one run at a time; only ever tried) is held for a whole run, which asks
//     Account for its client (Account::mu_, briefly) and records progress under activityMu_
//     (short reads and writes, nothing taken inside);
//   - PhotoHistory::saveMu_ (a capture's existence check and its save), previewMu_ (preview
//     generation) and the sidecar cache's lock are each held alone, except that the sidecar
//     cache's lock is taken under PhotoHistory::listingMu_ (the kept listing) while it is rebuilt;
//   - the camera's operation lock comes before its live view's field lock, its status lock and
//     its supervisor's lock (UsbCamera); the supervisor only tries the operation lock for a
//     while, so that a holder may wait for the supervisor's thread to end. The live view's field
//     lock comes before a recording's own (LiveRecording), which takes nothing inside.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "animation.h"
#include "cloud.h"
#include "device_check.h"
#include "fleet.h"
#include "history.h"
#include "news_hub.h"
#include "news_watch.h"
#include "photo_store.h"
#include "http.h"
#include "route.h"
#include "local_share.h"
#include "shares.h"
#include "state.h"
#include "store.h"
#include "triggers.h"
#include "usb.h"

namespace mirelo {

struct AppOptions {
  Mode mode = Mode::Client;
  // Data directory; fixed after start.
  std::string dir;
  // Listening port as text ("8768").
  std::string port;
  // The port named in the Host and Origin the service accepts, when it is not `port`: the nodes
  // of one backend behind one front share it. Default: `port`.
  std::string sitePort;
  // Request token, 32 lowercase hexadecimal characters (or the backend's stored token verbatim).
  std::string token;
  // HTTPS origin of the makers' cloud workbench. Default: the one built in.
  std::string workbenchOrigin = MIRELO_WORKBENCH_ORIGIN;
  // Where a backend keeps received photos. Default: the "photos" folder.
  PhotoStoreConfig photoStore;
  // The USB camera: its tool and its timings. Its onStatusChanged is the App's own. Default: the
  // tool beside the executable, and the timings a real camera needs.
  UsbCameraOptions camera;
  // The encoder of framed animations. Default: Debian's ffmpeg, its files in the history folder
  // (whose stale ones the next start removes), 15 s an encode.
  AnimationEncoderOptions animation;
  // Where the booth's buttons come from. Default: the input devices udev tells of.
  TriggerSourceOptions triggers;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The request gate: every request passes here.
  void ServeHTTP(Request& request, Response& response);

  // Makes the state read at start-up the service's state; before the first request.
  void adoptState(State state) { store_.adopt(std::move(state)); }
  // Keeps the state and the fleet's reports in a store that several backend nodes share (the
  // database) instead of the data folder's files; before the first request.
  Status keepStateIn(std::unique_ptr<StateKeeping> state, std::unique_ptr<FleetKeeping> fleet) {
    fleet_.keepIn(std::move(fleet));
    return store_.keepIn(std::move(state));
  }
  // One cloud album pass (the periodic task).
  void syncCloudPhotos() { cloud_.run(); }
  // Starts the booth's health reports to its backend (client mode).
  void startReporting() { reporter_.start(); }
  // Opens the booth's own share page on the address the operator picked, when turned on.
  void startLocalShare() { localShare_.start(); }
  // Takes up the workbench sign-in an earlier run kept, then lists and syncs in the background.
  void resumeSignIn();
  // Stops the camera's child processes; called on SIGTERM and SIGINT.
  void stopCamera() { usb_.stop(); }
  // Ends the pages' news streams, so that their connections close before the process ends;
  // called on SIGTERM and SIGINT.
  void stopNews() { news_.close(); }
  // What the pages are told as it happens; publish() from anywhere.
  NewsHub& news() { return news_; }

  const Site& site() const { return site_; }
  // Where the device check's printer line comes from; it says "not checked" until set.
  void setPrinterCheck(PrinterSource source) { check_.setPrinterSource(std::move(source)); }
  // The camera's state as the supervisor sees it, for reports that do not go through HTTP.
  CameraStatus cameraStatus() const { return usb_.status(); }

  // The route table, in the order the gate walks it (routes.cc).
  static const std::vector<Route>& routes();

 private:
  // GET /api/news ?printer: the news stream for a page that shows its token; the print queue
  // named is watched while it runs.
  void streamNews(Request& request, Response& response);
  // The paper ledger changed: the watched print queues' news goes out again.
  void printerChanged();

  // Passes a change of the camera's status on to whoever follows it. Called by the camera,
  // under its operation lock.
  void cameraChanged(const CameraStatus& status);

  // Whether the App is whole: set once every member is built, cleared before any is destroyed.
  std::atomic<bool> standing_{false};
  const Site site_;
  // Before every subsystem that publishes, so that it outlives them.
  NewsHub news_;
  // The print queues the pages show, asked over IPP while a page watches them.
  NewsWatch printers_;
  Store store_;
  UsbCamera usb_;
  Account account_;
  PhotoHistory history_;
  CloudAlbum cloud_;
  DeviceCheck check_;
  Fleet fleet_;
  BoothReporter reporter_;
  const std::unique_ptr<PhotoStore> photos_;
  const AnimationEncoderOptions animation_;
  // Guests' share links: the backend's tokens, the page's limit per address, where its photos are.
  FileShareLedger shares_;
  RateLimit shareRequests_;
  const SharePageSources sharePage_;
  // The booth's own share page on its hotspot or the venue's network (off unless turned on).
  LocalShare localShare_;
  // Last: its reader publishes to the news until it is stopped, first of all.
  Triggers triggers_;
};

// Constant-time comparison of a presented secret with the expected one.
bool sameSecret(std::string_view presented, std::string_view expected);

// The headers a caller presents to the gate; empty when absent.
struct Presented {
  std::string_view origin;
  std::string_view pageToken;      // X-Mirelo-Token
  std::string_view authorization;
};
// The gate's answer to a caller that lacks what a route asks for.
struct Refusal {
  unsigned status;
  std::string_view error;
};
// Why the gate refuses a caller presenting `presented` to a route that asks for `needed`; none
// when the caller may proceed. `triggerKey` tells whether an Authorization header carries a
// trigger key not revoked; without it none does.
std::optional<Refusal> refusalOf(Route::Credentials needed, const Site& site, const Presented& presented,
                                 const std::function<bool(std::string_view)>& triggerKey = {});

}  // namespace mirelo
