// The route table: every route the service answers, in the order the gate walks it, with the
// subsystems each one touches. Adding a route is one line here and a function in its concern.
#include "app.h"
#include "events.h"
#include "fleet.h"
#include "link.h"
#include "pages.h"
#include "paper_ledger.h"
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
  static const std::vector<Route> table = {
      // The camera: none of these waits for the state lock, so the live view never does.
      {"GET", "/api/usb/frame", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { serveUsbFrame(app.usb_, response); }},
      {"POST", "/api/usb/start", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { startUsbLiveView(app.usb_, response); }},
      {"POST", "/api/usb/stop", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { stopUsbLiveView(app.usb_, response); }},
      {"POST", "/api/usb/still", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { takeUsbStill(app.usb_, request, response); }},
      {"GET", "/api/usb/still/screen", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveUsbStillScreen(app.usb_, request, response); }},
      {"GET", "/api/usb/status", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { replyUsbStatus(app.usb_, response); }},
      // What the pages are told as it happens, streamed for as long as they listen.
      {"GET", "/api/news", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { app.streamNews(request, response); }},
      // The check before an event: every device's line at once.
      {"GET", "/api/device-check", Exact, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { replyDeviceCheck(app.check_, request, response); }},

      // The cloud album.
      {"GET", "/api/cloud/sync-status", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { replyCloudSyncStatus(app.cloud_, request, response); }},
      {"POST", "/api/cloud/sync-retry", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { requestCloudSync(app.cloud_, response); }},
      {"GET", "/api/cloud/album", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudAlbum(app.cloud_, request, response); }},
      {"GET", "/api/cloud/image", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudImage(app.cloud_, request, response); }},
      {"GET", "/api/cloud/preview", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudPreview(app.cloud_, request, response); }},
      {"POST", "/api/cloud/share", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { shareCloudPhoto(app.cloud_, request, response); }},
      {"POST", "/api/cloud/live-share", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         shareLiveAlbum(app.cloud_, app.account_, request, response);
       }},
      {"POST", "/api/cloud/delete", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudDelete(app.cloud_, request, response); }},
      {"POST", "/api/cloud/revoke", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudRevoke(app.cloud_, request, response); }},
      {Any, "/api/cloud/", Prefix, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refuseUnknownCloudRoute(app.cloud_, response); }},

      // The workbench account.
      {"POST", "/api/account/login", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { signInToWorkbench(app.account_, request, response); }},
      {"GET", "/api/account/state", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { replyAccountState(app.account_, response); }},
      {"POST", "/api/account/logout", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { signOutOfWorkbench(app.account_, response); }},
      {"POST", "/api/account/refresh", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refreshWorkbenchLists(app.account_, response); }},
      {"POST", "/api/account/import", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         importWorkbenchOrder(app.account_, app.store_, request, response);
       }},
      {"GET", "/api/account/preview", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { previewWorkbenchDesign(app.account_, request, response); }},
      {Any, "/api/account/", Prefix, Lock::None, Modes::Both,
       [](App&, Request&, Response& response) { replyUnknownRoute(response); }},

      // The photo history.
      {"GET", "/api/history", Exact, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { listHistoryPhotos(app.history_, response); }},
      {"POST", "/api/history/save", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { saveHistoryPhoto(app.history_, request, response); }},
      {"GET", "/api/history/image/", Prefix, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveHistoryImage(app.history_, request, response); }},
      {"GET", "/api/history/preview/", Prefix, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveHistoryPreview(app.history_, request, response); }},
      {Any, "/api/history", Prefix, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refuseUnknownHistoryRoute(app.history_, response); }},

      // The shooting page's grade sliders; the state lock keeps their file to one writer.
      {"GET", "/api/preferences", Exact, Lock::Store, Modes::Both,
       [](App& app, Request&, Response& response) { replyCapturePreferences(app.site_, response); }},
      {"POST", "/api/preferences", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) { saveCapturePreferences(app.site_, request, response); }},
      {Any, "/api/preferences", Exact, Lock::Store, Modes::Both,
       [](App&, Request&, Response& response) { replyMethodNotAllowed(response); }},

      // The paper ledger; the state lock keeps its file to one writer.
      {"GET", "/api/printer/paper", Exact, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) { replyPaperLedger(app.site_, request, response); }},
      {"POST", "/api/printer/paper", Exact, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) {
         loadPrinterPaper(app.site_, request, response);
         app.printerChanged();
       }},
      {"POST", "/api/printer/paper/count", Exact, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) {
         countPrintedPaper(app.site_, request, response);
         app.printerChanged();
       }},

      // Papers added to an event: the body is read and checked before the state lock is taken.
      {"POST", "/api/events/add-papers", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { addPapersToEvent(app.store_, request, response); }},
      {"POST", "/api/events/import-papers", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { importPapersToEvent(app.store_, request, response); }},
      {"POST", "/api/events/", Prefix, Lock::None, Modes::Both,
       [](App&, Request& request, Response& response) { refuseUnknownEventRoute(request, response); }},
      {Any, "/api/events/", Prefix, Lock::None, Modes::Both,
       [](App&, Request&, Response& response) { replyMethodNotAllowed(response); }},

      // The pages.
      {"GET", "/", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},
      {"GET", "/camera", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},
      {"GET", "/standalone", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},

      // Events and papers as stored.
      {"GET", "/api/state", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         replyEventState(app.site_, app.store_, app.history_, request, response);
       }},
      {"GET", "/api/papers", Exact, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) { replyEventPapers(app.store_, request, response); }},

      // The backend link. The routes with a body take the state lock themselves, after reading it.
      {"POST", "/api/photo", Exact, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { saveLinkPhoto(app.site_, app.store_, *app.photos_, request, response); }},
      {"POST", "/api/sync", Exact, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) {
         syncWithBackend(app.site_, app.store_, request, response);
       }},
      {"GET", "/api/published", Exact, Lock::Store, Modes::Backend,
       [](App& app, Request&, Response& response) { replyPublishedEvents(app.store_, response); }},
      {"POST", "/api/publish", Exact, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { publishEvent(app.store_, request, response); }},
      {"POST", "/api/upload/", Prefix, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) {
         receiveBoothUpload(app.store_, *app.photos_, request, response);
       }},

      // Booth health: reports come with the sync key; the fleet view reads them.
      {"POST", "/api/report", Exact, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { receiveBoothReport(app.fleet_, request, response); }},
      {"GET", "/api/fleet", Exact, Lock::None, Modes::Backend,
       [](App& app, Request&, Response& response) { replyFleet(app.fleet_, response); }},
  };
  return table;
}

}  // namespace mirelo
