// The workbench account: sign-in held in memory, orders and designs, import of an order as an
// event.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "http_client.h"
#include "json.h"
#include "secret.h"
#include "state.h"
#include "store.h"

namespace mirelo {

// The workbench's addresses, derived from its origin (scheme and host, no path).
std::string workbenchBase(std::string_view origin);  // origin + "/mirelo-client"
std::string cloudBase(std::string_view origin);      // workbench base + "/cloud/v1/"

// The client of one workbench sign-in: its own cookie jar, 45 s for each whole exchange.
std::shared_ptr<HttpClient> newWorkbenchClient();

// One design image of an order or a template variant, as the pages see it.
struct designRef {
  std::string ID;    // refID(Src): stable for the same image address
  std::string Name;
  std::string Src;   // path below the workbench base, with any query; never sent to the pages
};

// A workbench order (an event booked by a customer) with its own designs.
struct orderRef {
  std::string ID;
  std::string Name;
  std::string Date;
  std::string Status;
  bool Archived = false;
  std::vector<designRef> Designs;
};

// The first 12 bytes of the SHA-256 of `text`, as 24 lowercase hexadecimal digits.
std::string refID(std::string_view text);

struct AccountOptions {
  // HTTPS origin of the workbench.
  std::string workbenchOrigin;
  // Told after a sign-in holds, once the account lock is released.
  std::function<void()> onSignedIn;
  // Where a sign-in is kept so that it outlives the process (the workbench's cookies and the
  // account name; never the password), mode 0600. Empty: the sign-in lives in memory only.
  std::string sessionFile;
};

// What the operator types to sign in.
struct Credentials {
  static constexpr bool jsonRecord = true;
  std::string username;
  Secret password;
  template <class Visitor>
  void fields(Visitor& v) {
    v("username", username);
    v("password", password);
  }
};

// The sign-in and the lists as the pages see them at one moment.
struct AccountSummary {
  bool signedIn = false;
  std::string user;
  std::optional<std::vector<orderRef>> orders;    // none until listed
  std::optional<std::vector<designRef>> designs;  // template designs only
};

// A design image as the workbench sent it.
struct DesignImage {
  std::string body;
  std::string contentType;
};

class Account {
 public:
  explicit Account(AccountOptions options) : options_(std::move(options)) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Signs in and lists the orders and designs; the listing decides whether the sign-in holds. A
  // failure keeps an earlier sign-in: InvalidArgument without a name or password, Unavailable
  // when the workbench cannot be reached or listed, Refused with the workbench's status.
  Status signIn(const Credentials& credentials);
  void signOut();
  // Lists the orders and designs again; nothing changes on failure (Unavailable).
  Status refresh();
  AccountSummary summary();
  // A template design's image: NotFound for an unknown design, Unavailable when it cannot be had.
  ErrorOr<DesignImage> designImage(std::string_view id);
  // An order's designs, or only `designId` of them, as papers of the order's event, stored in
  // `store`; the stored event. Unauthenticated when signed out, NotFound for an unknown order
  // or design, InvalidArgument for an order that cannot name an event, Unavailable when a design
  // cannot be downloaded, IOError when the state cannot be written.
  ErrorOr<Event> importOrder(std::string_view orderId, std::string_view designId, Store& store);

  // The signed-in workbench client, or none. Takes the account lock briefly.
  std::shared_ptr<HttpClient> client();
  // The signed-in user when `client` is still the signed-in client, else empty.
  std::string userOf(const std::shared_ptr<HttpClient>& client);
  // Makes `client` the sign-in of `user`, as a successful login does, without the lists.
  void adoptSignIn(std::shared_ptr<HttpClient> client, std::string user);
  // Takes up the sign-in kept in `sessionFile` by an earlier run, without the lists and without
  // asking the workbench (which may be out of reach); whether there was one. The workbench's
  // first 401 ends it, as it ends any sign-in.
  bool resumeSignIn();

 private:
  // A workbench answer body with its Content-Type.
  struct Fetched {
    std::string body;
    std::string contentType;
  };

  // GETs a path below the workbench base with the signed-in client. A 401 signs out (the lists
  // and `user_` stay). Errors carry the text shown to the operator.
  // REQUIRES: mu_ held.
  ErrorOr<Fetched> get(const std::string& path);
  // REQUIRES: mu_ held.
  Status refreshLocked();
  // Downloads one design as a paper. REQUIRES: mu_ held.
  ErrorOr<Paper> paper(const designRef& design);
  // REQUIRES: mu_ held.
  AccountSummary summaryLocked() const;
  // Writes the signed-in client's cookies and user to `sessionFile`, or removes the file when
  // signed out. A sign-in that cannot be kept still holds for this run. REQUIRES: mu_ held.
  void keepSessionLocked();

  const AccountOptions options_;
  // Held by every account operation from start to end, network exchanges included; the only
  // lock ever taken before the state lock.
  std::mutex mu_;
  std::shared_ptr<HttpClient> client_;            // GUARDED_BY(mu_); none means signed out
  std::optional<std::vector<orderRef>> orders_;   // GUARDED_BY(mu_)
  std::optional<std::vector<designRef>> designs_; // GUARDED_BY(mu_); template designs only
  std::string user_;                              // GUARDED_BY(mu_)
};

// POST /api/account/login: signs in and lists orders and designs, then tells onSignedIn.
void signInToWorkbench(Account& account, Request& request, Response& response);
// GET /api/account/state, POST /api/account/logout, POST /api/account/refresh.
void replyAccountState(Account& account, Response& response);
void signOutOfWorkbench(Account& account, Response& response);
void refreshWorkbenchLists(Account& account, Response& response);
// POST /api/account/import: an order's designs, or one design, as papers of the order's event.
void importWorkbenchOrder(Account& account, Store& store, Request& request, Response& response);
// GET /api/account/preview?id=…: a template design's image.
void previewWorkbenchDesign(Account& account, Request& request, Response& response);

}  // namespace mirelo
