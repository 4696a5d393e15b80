// The service object: the subsystems of one running service and the gate every request passes.
//
// Locking. Each mutex guards the fields of its own subsystem; none is ever held while a lower
// one in this list is taken, so the order is fixed:
//   1. Account::mu_ — the sign-in, the order and design lists. Held by every account route from
//      start to end, network exchanges included (a sign-in or an import is one step for the
//      operator). The only lock ever taken before Store::mu_.
//   2. Store::mu_ — the persisted state. Routes marked Lock::Store in the route table hold it
//      for their whole handling; other writers (adding papers, importing an order, saving a
//      history photo, the capture preferences) read and check their request first and hold it
//      only for copy → compute → persist.
//   3. CloudAlbum::sync_ — one cloud sync run at a time; only ever tried, never waited for.
//   4. Short field locks, each taken alone and never across a wait or an exchange:
//      Account::mu_ briefly for CloudAlbum's questions, CloudAlbum::activityMu_ (upload
//      progress), PhotoHistory::previewMu_ (preview generation), the sidecar cache, and the
//      camera's operation and live-view locks (UsbCamera).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "cloud.h"
#include "history.h"
#include "http.h"
#include "route.h"
#include "state.h"
#include "store.h"
#include "usb.h"

namespace mirelo {

struct AppOptions {
  Mode mode = Mode::Client;
  // Data directory; fixed after start.
  std::string dir;
  // Listening port as text ("8768").
  std::string port;
  // Request token, 32 lowercase hexadecimal characters (or the backend's stored token verbatim).
  std::string token;
  // HTTPS origin of the makers' cloud workbench. Default: the one built in.
  std::string workbenchOrigin = MIRELO_WORKBENCH_ORIGIN;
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
  // One cloud album pass (the periodic task).
  void syncCloudPhotos() { cloud_.run(); }
  // Stops the camera's child processes; called on SIGTERM and SIGINT.
  void stopCamera() { usb_.stop(); }

  const Site& site() const { return site_; }

  // The route table, in the order the gate walks it (routes.cc).
  static const std::vector<Route>& routes();

 private:
  const Site site_;
  Store store_;
  UsbCamera usb_;
  Account account_;
  CloudAlbum cloud_;
  PhotoHistory history_;
};

// Constant-time comparison of a presented secret with the expected one.
bool sameSecret(std::string_view presented, std::string_view expected);

}  // namespace mirelo
