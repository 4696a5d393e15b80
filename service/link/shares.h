// Guests' share links: /s/<token> names one photo, and the token exists before the photo does.
// The backend issues tokens to its booths in batches per event and keeps what each one names
// (shares.json); a booth keeps the tokens it was given (share-tokens.json), gives the next one to
// each photo it saves, and makes its own while it has no backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "photo_store.h"
#include "route.h"
#include "store.h"

namespace mirelo {

// A batch a booth asks for, and the level under which it asks again.
inline constexpr int kShareBatch = 500;
inline constexpr int kShareRefillBelow = 100;
// How long a link of an event stays open unless its administrator says otherwise.
inline constexpr int kShareDefaultDays = 30;
// The guests' page: per address, at most this many requests to /s/ in a minute.
inline constexpr int kSharePageRequestsPerMinute = 120;
// How long the address of a photo in an S3 bucket that the guests' page sends them to holds.
inline constexpr std::chrono::seconds kSharePresignedFor{600};
// The header that carries a photo's token with its upload.
inline constexpr std::string_view kShareTokenHeader = "X-Share-Token";

// What the backend knows of one token.
struct ShareRecord {
  static constexpr bool jsonRecord = true;
  std::string token;
  std::string event;
  std::string photo;         // the photo store's name; empty until the photo has landed
  std::int64_t issued = 0;   // seconds since 1970
  std::int64_t landed = 0;   // seconds since 1970, 0 until the photo has landed
  std::int64_t views = 0;
  bool revoked = false;
  template <class Visitor>
  void fields(Visitor& v) {
    v("token", token);
    v("event", event);
    v("photo", photo);
    v("issued", issued);
    v("landed", landed);
    v("views", views);
    v("revoked", revoked);
  }
};

// An event's rules for its links.
struct ShareEventRules {
  static constexpr bool jsonRecord = true;
  std::string event;
  std::int64_t days = kShareDefaultDays;
  bool revoked = false;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("days", days);
    v("revoked", revoked);
  }
};

// What a guest's link leads to now.
struct ShareLookup {
  enum class Kind { Gone, Waiting, Ready } kind = Kind::Gone;
  ShareRecord record;
};

// The backend's token state. An interface, so that where it is kept can change without its users.
class ShareLedger {
 public:
  virtual ~ShareLedger() = default;
  // `count` new tokens issued for `event`.
  virtual ErrorOr<std::vector<std::string>> issue(const std::string& event, int count) = 0;
  // The photo `photo` of `event` landed with `token`. A token issued for another event, or
  // already naming another photo, is refused (InvalidArgument); an unknown token of the right
  // form is taken as one its booth made itself while it had no backend.
  virtual Status land(const std::string& token, const std::string& event, const std::string& photo) = 0;
  // What `token` leads to now; a view of a landed photo is counted when `view`.
  virtual ShareLookup open(const std::string& token, bool view) = 0;
  virtual Status revokeToken(const std::string& token) = 0;
  virtual Status setEventRules(const ShareEventRules& rules) = 0;
  // Every token of `event` that names a photo, and the event's rules.
  virtual std::vector<ShareRecord> landed(const std::string& event) = 0;
  virtual ShareEventRules rules(const std::string& event) = 0;
  // The views of `token`; none when it is unknown.
  virtual std::optional<std::int64_t> viewsOf(const std::string& token) = 0;
};

inline constexpr int kSharesVersion = 1;

// The ledger in one file of the data folder, rewritten whole through atomic() on each change.
class FileShareLedger : public ShareLedger {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  explicit FileShareLedger(std::string file, Clock clock = {});
  // Writes views not yet kept.
  ~FileShareLedger() override;
  static constexpr std::int64_t kViewsKeptEvery = 30;  // seconds
  ErrorOr<std::vector<std::string>> issue(const std::string& event, int count) override;
  Status land(const std::string& token, const std::string& event, const std::string& photo) override;
  ShareLookup open(const std::string& token, bool view) override;
  Status revokeToken(const std::string& token) override;
  Status setEventRules(const ShareEventRules& rules) override;
  std::vector<ShareRecord> landed(const std::string& event) override;
  ShareEventRules rules(const std::string& event) override;
  std::optional<std::int64_t> viewsOf(const std::string& token) override;

 private:
  struct SharesFile {
    static constexpr bool jsonRecord = true;
    std::int64_t version = kSharesVersion;
    std::vector<ShareRecord> tokens;
    std::vector<ShareEventRules> events;
    template <class Visitor>
    void fields(Visitor& v) {
      v("version", version);
      v("tokens", tokens);
      v("events", events);
    }
  };
  Status save(const std::map<std::string, ShareRecord>& tokens,
              const std::map<std::string, ShareEventRules>& events);
  ShareEventRules rulesOf(const std::string& event) const;

  const std::string file_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, ShareRecord> tokens_;      // GUARDED_BY(mu_)
  std::map<std::string, ShareEventRules> events_;  // GUARDED_BY(mu_)
  // Views are counted at once and written with the next change, or at most every kViewsKeptEvery.
  std::int64_t savedAt_ = 0;                       // GUARDED_BY(mu_)
  bool viewsUnsaved_ = false;                      // GUARDED_BY(mu_)
};

// A fixed-window count of requests per caller address.
class RateLimit {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds
  RateLimit(int perMinute, Clock clock = {});
  // Whether one more request from `address` is allowed now.
  bool allow(const std::string& address);

 private:
  const int perMinute_;
  const Clock clock_;
  std::mutex mu_;
  std::int64_t window_ = 0;                 // GUARDED_BY(mu_)
  std::map<std::string, int> counts_;       // GUARDED_BY(mu_)
};

// The guests' page, shared by the backend and the booth's own listener.
inline constexpr std::string_view kShareGone = "链接已失效";
inline constexpr std::string_view kShareWaiting = "照片正在上传，请稍候";
// The page from its template (web/share.html) in one of its states ("gone", "waiting", "ready"),
// with its own policy: nothing but its inline parts and this origin's media.
void answerSharePage(std::string_view page, Response& response, std::string_view state, std::string_view title,
                     std::string_view message, std::string_view media);
// A guest's path: /s/<token> (part empty) or /s/<token>/<part>; no token when it is neither.
struct SharePath {
  std::string token;
  std::string part;
};
std::optional<SharePath> parseSharePath(std::string_view path);

// ---- Booth -----------------------------------------------------------------------------------

// The next token for a photo of `event` (empty for none): one the backend issued when the booth
// holds any, else one of its own.
std::string takeShareToken(const Site& site, const std::string& event);
// Asks the backend for tokens for each event that holds fewer than kShareRefillBelow. Failures
// leave the pool as it was; the booth makes its own meanwhile.
void refillShareTokens(const Site& site, HttpClient& remote, const std::string& server,
                       const std::vector<std::string>& events);
// The address a guest opens for `token`: the backend's while the booth is linked, else empty.
std::string shareLinkOf(const Store& store, const std::string& token);
// What became of the booth's links, in share-state.json: which photos reached the backend, and
// how often their pages were opened there (asked at each sync).
struct BoothLinkState {
  static constexpr bool jsonRecord = true;
  std::string token;
  bool uploaded = false;
  std::int64_t views = 0;
  template <class Visitor>
  void fields(Visitor& v) {
    v("token", token);
    v("uploaded", uploaded);
    v("views", views);
  }
};
// The photo with `token` reached the backend.
void noteShareUploaded(const Site& site, const std::string& token);
// Asks the backend how often each uploaded photo's page was opened, and keeps the answer.
void refreshShareViews(const Site& site, HttpClient& remote, const std::string& server);
BoothLinkState shareStateOf(const Site& site, const std::string& token);
// Tokens asked about at once.
inline constexpr std::size_t kShareViewsBatch = 1000;

// The sidecar that keeps a saved photo's token: "<photo>.share" beside it.
std::string shareSidecar(const std::string& folder, const std::string& photo);
// The token kept beside `photo` in `folder`; empty when none.
std::string keptShareToken(const std::string& folder, const std::string& photo);
// After a photo (or a video's poster) `poster` was saved in `folder` for `event` with `token`:
// keeps the token beside it, and when the booth is linked puts a copy with its token into the
// outbox for the next sync. `server` is the backend the booth is linked to, empty for none.
Status keepSharedPhoto(const Site& site, const std::string& server, const std::string& folder, const std::string& poster,
                       const std::string& event, const std::string& token);

// GET /api/share/qr?text=…: the QR code of a link as SVG (error correction level M); with
// format=modules its modules as JSON {side, modules: "0110…"}.
void serveShareQRCode(Request& request, Response& response);

// ---- Backend ---------------------------------------------------------------------------------

// POST /api/share-tokens {event, count} (sync key): a batch of tokens for a booth.
void issueShareTokens(Store& store, ShareLedger& ledger, Request& request, Response& response);
// GET /s/<token> and /s/<token>/photo: a guest's page and its photo. `page` is the page's
// template (web/share.html); `folder` the folder photo store's folder, empty when the store is S3
// (`presign` then gives the address of a short-lived GET of the photo).
struct SharePageSources {
  std::string_view page;
  std::string folder;
  std::function<std::string(const std::string& name)> presign;
};
void serveSharePage(Store& store, ShareLedger& ledger, RateLimit& limit, const SharePageSources& sources,
                    Request& request, Response& response);
// POST /api/share-views {tokens} (sync key): how often each of the booth's links was opened;
// tokens the backend does not know are left out.
void replyShareViews(ShareLedger& ledger, Request& request, Response& response);
// GET /api/shares?event= (admin): the event's rules and its landed links with their views.
void replyShares(ShareLedger& ledger, Request& request, Response& response);
// POST /api/shares/revoke {token} and POST /api/shares/rules {event, days, revoked} (admin).
void revokeShare(ShareLedger& ledger, Request& request, Response& response);
void setShareRules(Store& store, ShareLedger& ledger, Request& request, Response& response);

}  // namespace mirelo
