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
};

class Account {
 public:
  explicit Account(AccountOptions options) : options_(std::move(options)) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The signed-in workbench client, or none. Takes the account lock briefly.
  std::shared_ptr<HttpClient> client();
  // The signed-in user when `client` is still the signed-in client, else empty.
  std::string userOf(const std::shared_ptr<HttpClient>& client);
  // Makes `client` the sign-in of `user`, as a successful login does, without the lists.
  void adoptSignIn(std::shared_ptr<HttpClient> client, std::string user);

 private:
  friend void signInToWorkbench(Account&, Request&, Response&);
  friend void replyAccountState(Account&, Response&);
  friend void signOutOfWorkbench(Account&, Response&);
  friend void refreshWorkbenchLists(Account&, Response&);
  friend void importWorkbenchOrder(Account&, Store&, Request&, Response&);
  friend void previewWorkbenchDesign(Account&, Request&, Response&);
  friend void refuseUnknownAccountRoute(Account&, Response&);

  // A workbench answer body with its Content-Type.
  struct Fetched {
    std::string body;
    std::string contentType;
  };

  // GETs a path below the workbench base with the signed-in client. A 401 signs out (the lists
  // and `user_` stay). Errors carry the text shown to the operator.
  // REQUIRES: mu_ held.
  ErrorOr<Fetched> get(const std::string& path);
  // Replaces the order and design lists from the workbench listing; nothing changes on failure.
  // REQUIRES: mu_ held.
  Status refresh();
  // Downloads one design as a paper.
  // REQUIRES: mu_ held.
  ErrorOr<Paper> paper(const designRef& design);
  // The lists as the pages see them. REQUIRES: mu_ held.
  void writeDesignList(JsonWriter& writer) const;
  void writeOrderList(JsonWriter& writer) const;

  const AccountOptions options_;
  // Held by every account route from start to end, network exchanges included; the only lock
  // ever taken before the state lock.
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
// Any other /api/account/ request.
void refuseUnknownAccountRoute(Account& account, Response& response);

}  // namespace mirelo
