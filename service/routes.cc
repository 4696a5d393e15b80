// The route table: every route the service answers, in the order the gate walks it, with the
// subsystems each one touches. Adding a route is one line here and a function in its concern.
#include "app.h"
#include "events.h"
#include "link.h"
#include "pages.h"
#include "preferences.h"

namespace mirelo {

namespace {

using Match = Route::Match;
using Lock = Route::Lock;
using Modes = Route::Modes;
constexpr auto Exact = Match::Exact;
constexpr auto Prefix = Match::Prefix;
constexpr auto Any = "";

}  // namespace

const std::vector<Route>& App::routes() {
  using Q = Request;
  using R = Response;
  static const std::vector<Route> table = {
      // The camera: none of these waits for the state lock, so the live view never does.
      {"GET", "/api/usb/frame", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { serveUsbFrame(a.usb_, r); }},
      {"POST", "/api/usb/start", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { startUsbLiveView(a.usb_, r); }},
      {"POST", "/api/usb/stop", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { stopUsbLiveView(a.usb_, r); }},
      {"POST", "/api/usb/still", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { takeUsbStill(a.usb_, q, r); }},

      // The cloud album.
      {"GET", "/api/cloud/sync-status", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { replyCloudSyncStatus(a.cloud_, q, r); }},
      {"POST", "/api/cloud/sync-retry", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { requestCloudSync(a.cloud_, r); }},
      {"GET", "/api/cloud/album", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { relayCloudAlbum(a.cloud_, q, r); }},
      {"GET", "/api/cloud/image", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { relayCloudImage(a.cloud_, q, r); }},
      {"GET", "/api/cloud/preview", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { relayCloudPreview(a.cloud_, q, r); }},
      {"POST", "/api/cloud/share", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { shareCloudPhoto(a.cloud_, q, r); }},
      {"POST", "/api/cloud/live-share", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { shareLiveAlbum(a.cloud_, a.account_, q, r); }},
      {"POST", "/api/cloud/delete", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { relayCloudDelete(a.cloud_, q, r); }},
      {"POST", "/api/cloud/revoke", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { relayCloudRevoke(a.cloud_, q, r); }},
      {Any, "/api/cloud/", Prefix, Lock::None, Modes::Both, [](App& a, Q&, R& r) { refuseUnknownCloudRoute(a.cloud_, r); }},

      // The workbench account.
      {"POST", "/api/account/login", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { signInToWorkbench(a.account_, q, r); }},
      {"GET", "/api/account/state", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { replyAccountState(a.account_, r); }},
      {"POST", "/api/account/logout", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { signOutOfWorkbench(a.account_, r); }},
      {"POST", "/api/account/refresh", Exact, Lock::None, Modes::Both,
       [](App& a, Q&, R& r) { refreshWorkbenchLists(a.account_, r); }},
      {"POST", "/api/account/import", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { importWorkbenchOrder(a.account_, a.store_, q, r); }},
      {"GET", "/api/account/preview", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { previewWorkbenchDesign(a.account_, q, r); }},
      {Any, "/api/account/", Prefix, Lock::None, Modes::Both, [](App&, Q&, R& r) { replyUnknownRoute(r); }},

      // The photo history.
      {"GET", "/api/history", Exact, Lock::None, Modes::Both, [](App& a, Q&, R& r) { listHistoryPhotos(a.history_, r); }},
      {"POST", "/api/history/save", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { saveHistoryPhoto(a.history_, q, r); }},
      {"GET", "/api/history/image/", Prefix, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { serveHistoryImage(a.history_, q, r); }},
      {"GET", "/api/history/preview/", Prefix, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { serveHistoryPreview(a.history_, q, r); }},
      {Any, "/api/history", Prefix, Lock::None, Modes::Both, [](App& a, Q&, R& r) { refuseUnknownHistoryRoute(a.history_, r); }},

      // The shooting page's grade sliders; the state lock keeps their file to one writer.
      {"GET", "/api/preferences", Exact, Lock::Store, Modes::Both, [](App& a, Q&, R& r) { replyCapturePreferences(a.site_, r); }},
      {"POST", "/api/preferences", Exact, Lock::Store, Modes::Both,
       [](App& a, Q& q, R& r) { saveCapturePreferences(a.site_, q, r); }},
      {Any, "/api/preferences", Exact, Lock::Store, Modes::Both, [](App&, Q&, R& r) { replyMethodNotAllowed(r); }},

      // Papers added to an event: the body is read and checked before the state lock is taken.
      {"POST", "/api/events/add-papers", Exact, Lock::None, Modes::Both, [](App& a, Q& q, R& r) { addPapersToEvent(a.store_, q, r); }},
      {"POST", "/api/events/import-papers", Exact, Lock::None, Modes::Both,
       [](App& a, Q& q, R& r) { importPapersToEvent(a.store_, q, r); }},
      {"POST", "/api/events/", Prefix, Lock::None, Modes::Both, [](App&, Q& q, R& r) { refuseUnknownEventRoute(q, r); }},
      {Any, "/api/events/", Prefix, Lock::None, Modes::Both, [](App&, Q&, R& r) { replyMethodNotAllowed(r); }},

      // The pages.
      {"GET", "/", Exact, Lock::Store, Modes::Both, [](App& a, Q& q, R& r) { serveBoothPage(a.site_, a.store_, q, r); }},
      {"GET", "/camera", Exact, Lock::Store, Modes::Both, [](App& a, Q& q, R& r) { serveBoothPage(a.site_, a.store_, q, r); }},
      {"GET", "/standalone", Exact, Lock::Store, Modes::Both, [](App& a, Q& q, R& r) { serveBoothPage(a.site_, a.store_, q, r); }},

      // Events and papers as stored.
      {"GET", "/api/state", Exact, Lock::Store, Modes::Both,
       [](App& a, Q& q, R& r) { replyEventState(a.site_, a.store_, a.history_, q, r); }},
      {"GET", "/api/papers", Exact, Lock::Store, Modes::Both, [](App& a, Q& q, R& r) { replyEventPapers(a.store_, q, r); }},

      // The backend link.
      {"POST", "/api/photo", Exact, Lock::Store, Modes::Both, [](App& a, Q& q, R& r) { saveLinkPhoto(a.site_, a.store_, q, r); }},
      {"POST", "/api/sync", Exact, Lock::Store, Modes::Client, [](App& a, Q& q, R& r) { syncWithBackend(a.site_, a.store_, q, r); }},
      {"GET", "/api/published", Exact, Lock::Store, Modes::Backend, [](App& a, Q&, R& r) { replyPublishedEvents(a.store_, r); }},
      {"POST", "/api/publish", Exact, Lock::Store, Modes::Backend, [](App& a, Q& q, R& r) { publishEvent(a.store_, q, r); }},
      {"POST", "/api/upload/", Prefix, Lock::Store, Modes::Backend,
       [](App& a, Q& q, R& r) { receiveBoothUpload(a.site_, a.store_, q, r); }},
  };
  return table;
}

}  // namespace mirelo
