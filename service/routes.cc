// The route table: every route the service answers, in the order the gate walks it, with the
// subsystems each one touches. Adding a route is one line here and a function in its concern.
// A line: method (Any for every method), path, whether the path is whole or a beginning, what the
// caller presents (Route::Credentials), the lock the gate holds, the programs that serve it.
#include "animation_routes.h"
#include "app.h"
#include "events.h"
#include "finish_route.h"
#include "fleet.h"
#include "link.h"
#include "pages.h"
#include "paper_ledger.h"
#include "preferences.h"
#include "share_token.h"
#include "shares.h"
#include "usb_routes.h"

namespace mirelo {

namespace {

using Match = Route::Match;
using Lock = Route::Lock;
using Modes = Route::Modes;
using Needed = Route::Credentials;
constexpr auto None = Needed::None;
constexpr auto PageToken = Needed::PageToken;
constexpr auto SyncKey = Needed::SyncKey;
constexpr auto TriggerKey = Needed::TriggerKey;
constexpr auto ShareToken = Needed::ShareToken;
// For paths that are complete in themselves. "/" must stay Exact: as a prefix it would cover every
// path, including those of the rows below it.
constexpr auto Exact = Match::Exact;
// For paths with a variable tail and for the rows that close a group. Whether the path ends in a
// slash matters: "/api/account/" does not cover the bare "/api/account", while "/api/history"
// covers the bare path, everything under it and also a longer name such as "/api/historyx".
constexpr auto Prefix = Match::Prefix;
// Stands in the method column of the rows that close a group and take whatever method is left.
// Such a row has to come after the rows with a named method for the same paths, or it would answer
// in their place.
constexpr auto Any = "";

}  // namespace

const std::vector<Route>& App::routes() {
  static const std::vector<Route> table = {
      // The desktop shell waits for this before it loads the first page.
      {"GET", "/api/ready", Exact, None, Lock::None, Modes::Both,
       [](App&, Request&, Response& response) {
         response.status = 204;
         response.hasBody = false;
       }},
      {"GET", "/assets/", Prefix, None, Lock::None, Modes::Both,
       [](App&, Request& request, Response& response) { serveAsset(request, response); }},

      // The camera: none of these waits for the state lock, so the live view never does.
      {"GET", "/api/usb/frame", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { serveUsbFrame(app.usb_, response); }},
      {"POST", "/api/usb/start", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { startUsbLiveView(app.usb_, response); }},
      {"POST", "/api/usb/stop", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { stopUsbLiveView(app.usb_, response); }},
      {"POST", "/api/usb/still", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         // Decoded meanwhile for the full-size photo of its group.
         if (std::string id = takeUsbStill(app.usb_, request, response); !id.empty())
           prepareFinishStill(id, app.usb_.keptStill(id));
       }},
      // A boomerang's frames: answered once recorded, seconds later.
      {"POST", "/api/usb/record", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { recordUsbLiveView(app.usb_, request, response); }},
      {"GET", "/api/usb/still/screen", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveUsbStillScreen(app.usb_, request, response); }},
      {"GET", "/api/usb/status", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { replyUsbStatus(app.usb_, response); }},
      // What the pages are told as it happens, streamed for as long as they listen. The stream
      // checks the page's token itself: a same-origin GET carries no Origin for the gate to hold
      // against the site's.
      {"GET", "/api/news", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { app.streamNews(request, response); }},
      // The booth's buttons: the devices seen, the mapping, and a key pressed to learn it.
      {"GET", "/api/triggers", Exact, None, Lock::None, Modes::Client,
       [](App& app, Request&, Response& response) { app.triggers_.reply(response); }},
      {"POST", "/api/triggers", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { app.triggers_.save(request, response); }},
      {"POST", "/api/triggers/learn", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request&, Response& response) { app.triggers_.learn(response); }},
      {"POST", "/api/triggers/keys", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request&, Response& response) { app.triggers_.makeKey(response); }},
      {"POST", "/api/triggers/keys/revoke", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { app.triggers_.revokeKey(request, response); }},
      // A remote or a button panel on this machine presses the shutter with its own key.
      {"POST", "/api/trigger", Exact, TriggerKey, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { app.triggers_.fire(request, response); }},
      // The check before an event: every device's line at once.
      {"GET", "/api/device-check", Exact, None, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) {
         if (acceptPrinterName(request.query("printer"), response, true)) replyDeviceCheck(app.check_, request, response);
       }},

      // The cloud album.
      {"GET", "/api/cloud/sync-status", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { replyCloudSyncStatus(app.cloud_, request, response); }},
      {"POST", "/api/cloud/sync-retry", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { requestCloudSync(app.cloud_, response); }},
      {"GET", "/api/cloud/album", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudAlbum(app.cloud_, request, response); }},
      {"GET", "/api/cloud/image", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudImage(app.cloud_, request, response); }},
      {"GET", "/api/cloud/preview", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudPreview(app.cloud_, request, response); }},
      {"POST", "/api/cloud/share", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { shareCloudPhoto(app.cloud_, request, response); }},
      {"POST", "/api/cloud/live-share", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         shareLiveAlbum(app.cloud_, app.account_, request, response);
       }},
      {"POST", "/api/cloud/delete", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudDelete(app.cloud_, request, response); }},
      {"POST", "/api/cloud/revoke", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { relayCloudRevoke(app.cloud_, request, response); }},
      {Any, "/api/cloud/", Prefix, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refuseUnknownCloudRoute(app.cloud_, response); }},

      // The workbench account.
      {"POST", "/api/account/login", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { signInToWorkbench(app.account_, request, response); }},
      {"GET", "/api/account/state", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { replyAccountState(app.account_, response); }},
      {"POST", "/api/account/logout", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { signOutOfWorkbench(app.account_, response); }},
      {"POST", "/api/account/refresh", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refreshWorkbenchLists(app.account_, response); }},
      {"POST", "/api/account/import", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         importWorkbenchOrder(app.account_, app.store_, request, response);
       }},
      {"GET", "/api/account/preview", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { previewWorkbenchDesign(app.account_, request, response); }},
      {Any, "/api/account/", Prefix, None, Lock::None, Modes::Both,
       [](App&, Request&, Response& response) { replyUnknownRoute(response); }},

      // The photo history.
      {"GET", "/api/history", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { listHistoryPhotos(app.history_, response); }},
      // A save may name the guest link the page showed for it (?share=<token>): the token is kept
      // beside the photo and goes with its upload.
      {"POST", "/api/history/save", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         // A token that is none is left out rather than the photo refused: the photo matters more.
         std::string token = request.query("share");
         if (!validShareToken(token)) token.clear();
         saveHistoryPhoto(app.history_, request, response, [&](const std::string& name, const std::string& event) {
           if (token.empty()) return;
           app.localShare_.remember(token, posterName(name));
           std::string server;
           {
             std::lock_guard lock(app.store_.mutex());
             server = app.store_.state().config.Server;
           }
           if (auto status = keepSharedPhoto(app.site_, server, app.history_.folder(), posterName(name), event, token);
               !status.ok())
             logLine("history: share link of " + name + ": " + status.error);
         });
       }},
      // A framed animation: encoded by a child while the request waits, up to its 15 s.
      {"POST", "/api/history/save-animation", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         app.history_.makeFolder();
         saveHistoryAnimation(app.history_, app.animation_, request, response);
       }},
      // The full-size photo made here from the stills the service handed out; the state lock is
      // taken only to find the paper.
      {"POST", "/api/history/finish", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         const auto stills = [&app](std::string_view id) { return app.usb_.keptStill(id); };
         const auto papers = [&app](std::string_view event, std::string_view paper) -> std::optional<SharedText> {
           std::lock_guard lock(app.store_.mutex());
           const Event* found = app.store_.state().findEvent(event);
           if (!found || !found->Papers) return std::nullopt;
           for (const auto& entry : *found->Papers)
             if (entry.ID == paper) return entry.Data;
           return std::nullopt;
         };
         finishHistoryPhoto(app.history_, stills, papers, request, response);
       }},
      {"GET", "/api/history/image/", Prefix, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveHistoryImage(app.history_, request, response); }},
      {"GET", "/api/history/preview/", Prefix, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveHistoryPreview(app.history_, request, response); }},
      {"GET", "/api/history/screen/", Prefix, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { serveHistoryScreenCopy(app.history_, request, response); }},
      {"POST", "/api/history/hidden/", Prefix, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { hideHistoryPhoto(app.history_, request, response); }},
      {Any, "/api/history", Prefix, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { refuseUnknownHistoryRoute(app.history_, response); }},

      // The shooting page's grade sliders; the state lock keeps their file to one writer.
      {"GET", "/api/preferences", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request&, Response& response) { replyCapturePreferences(app.site_, response); }},
      {"POST", "/api/preferences", Exact, PageToken, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) { saveCapturePreferences(app.site_, request, response); }},
      {Any, "/api/preferences", Exact, None, Lock::Store, Modes::Both,
       [](App&, Request&, Response& response) { replyMethodNotAllowed(response); }},

      // The paper ledger and the booth's queue; the state lock keeps their file to one writer. The
      // shell names its queue, asks before each print and counts it after.
      {"GET", "/api/printer/paper", Exact, None, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) { replyPaperLedger(app.site_, request, response); }},
      {"POST", "/api/printer/paper", Exact, PageToken, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) {
         loadPrinterPaper(app.site_, request, response);
         app.printerChanged();
       }},
      {"POST", "/api/printer/queue", Exact, PageToken, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) { setBoothQueue(app.site_, request, response); }},
      {"POST", "/api/printer/print", Exact, PageToken, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) { allowPrint(app.site_, request, response); }},
      {"POST", "/api/printer/paper/count", Exact, PageToken, Lock::Store, Modes::Client,
       [](App& app, Request& request, Response& response) {
         countPrintedPaper(app.site_, request, response,
                           [&app](const std::string& photo) { return app.history_.eventOf(photo); });
         app.printerChanged();
       }},

      // Papers added to an event: the body is read and checked before the state lock is taken.
      {"POST", "/api/events/add-papers", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { addPapersToEvent(app.store_, request, response); }},
      {"POST", "/api/events/import-papers", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { importPapersToEvent(app.store_, request, response); }},
      {"POST", "/api/events/", Prefix, PageToken, Lock::None, Modes::Both,
       [](App&, Request& request, Response& response) { refuseUnknownEventRoute(request, response); }},
      {Any, "/api/events/", Prefix, None, Lock::None, Modes::Both,
       [](App&, Request&, Response& response) { replyMethodNotAllowed(response); }},

      // The pages.
      {"GET", "/", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},
      {"GET", "/camera", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},
      {"GET", "/standalone", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},
      {"GET", "/slideshow", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         serveBoothPage(app.site_, app.store_, request, response);
       }},

      // Events and papers as stored.
      {"GET", "/api/state", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) {
         replyEventState(app.site_, app.store_, app.history_, request, response);
       }},
      {"GET", "/api/papers", Exact, None, Lock::Store, Modes::Both,
       [](App& app, Request& request, Response& response) { replyEventPapers(app.store_, request, response); }},

      // The backend link. The routes with a body take the state lock themselves, after reading it;
      // a sync holds it only to store, never while it talks to the backend.
      {"POST", "/api/photo", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) { saveLinkPhoto(app.site_, app.store_, *app.photos_, request, response); }},
      {"POST", "/api/sync", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) {
         syncWithBackend(app.site_, app.store_, request, response);
       }},
      // The home page's link settings: their state, and a trial of an address and key.
      {"GET", "/api/link", Exact, None, Lock::Store, Modes::Client,
       [](App& app, Request&, Response& response) { replyLinkState(app.site_, app.store_, response); }},
      {"POST", "/api/link/test", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { testBackendLink(app.store_, request, response); }},
      {"GET", "/api/published", Exact, SyncKey, Lock::Store, Modes::Backend,
       [](App& app, Request&, Response& response) { replyPublishedEvents(app.store_, response); }},
      {"POST", "/api/publish", Exact, PageToken, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { publishEvent(app.store_, request, response); }},
      {"POST", "/api/upload/", Prefix, SyncKey, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) {
         receiveBoothUpload(app.store_, *app.photos_, app.shares_, request, response);
       }},

      // Guests' share links. A booth reserves the next token as a group starts, so its QR code
      // shows with the result, before the save answers; the backend issues tokens in batches.
      {"POST", "/api/share/reserve", Exact, PageToken, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         reserveShareToken(app.site_, app.store_, app.localShare_, request, response);
       }},
      {"GET", "/api/share/state", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request& request, Response& response) {
         replyShareState(app.site_, app.store_, app.localShare_, app.history_.folder(), request, response);
       }},
      // The booth's own share page for guests on its hotspot: its settings.
      {"GET", "/api/share/local", Exact, None, Lock::None, Modes::Both,
       [](App& app, Request&, Response& response) { replyLocalShare(app.localShare_, response); }},
      {"POST", "/api/share/local", Exact, PageToken, Lock::None, Modes::Client,
       [](App& app, Request& request, Response& response) { saveLocalShare(app.localShare_, request, response); }},
      {"GET", "/api/share/qr", Exact, None, Lock::None, Modes::Both,
       [](App&, Request& request, Response& response) { serveShareQRCode(request, response); }},
      {"POST", "/api/share-tokens", Exact, SyncKey, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) {
         issueShareTokens(app.store_, app.shares_, request, response);
       }},
      {"POST", "/api/share-views", Exact, SyncKey, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { replyShareViews(app.shares_, request, response); }},
      // The guests' page: open to everyone; the handler checks the token in its path, answers every
      // token that leads nowhere alike, and bounds the requests of each address.
      {"GET", "/s/", Prefix, ShareToken, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) {
         serveSharePage(app.store_, app.shares_, app.shareRequests_, app.sharePage_, request, response);
       }},
      {"GET", "/api/shares", Exact, None, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { replyShares(app.shares_, request, response); }},
      {"POST", "/api/shares/revoke", Exact, PageToken, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { revokeShare(app.shares_, request, response); }},
      {"POST", "/api/shares/rules", Exact, PageToken, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { setShareRules(app.store_, app.shares_, request, response); }},

      // Booth health: reports come with the sync key; the fleet view reads them.
      {"POST", "/api/report", Exact, SyncKey, Lock::None, Modes::Backend,
       [](App& app, Request& request, Response& response) { receiveBoothReport(app.fleet_, request, response); }},
      {"GET", "/api/fleet", Exact, None, Lock::None, Modes::Backend,
       [](App& app, Request&, Response& response) { replyFleet(app.fleet_, response); }},
  };
  return table;
}

}  // namespace mirelo
