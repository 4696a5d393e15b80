// The workbench account: sign-in held in memory, orders and designs, import of an order as an
// event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "workbench_client.h"

namespace mirelo {

class App;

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

class Account {
 public:
  explicit Account(App& app);

  // A workbench answer body with its Content-Type.
  struct Fetched {
    std::string body;
    std::string contentType;
  };

  // GETs a path below the workbench base with the signed-in client. A 401 signs out (the lists
  // and `user` stay). Errors carry the text shown to the operator.
  // REQUIRES: mu held.
  Status get(const std::string& path, Fetched& out);
  // Replaces `orders` and `designs` from the workbench listing; nothing changes on failure.
  // REQUIRES: mu held.
  Status refresh();
  // Downloads one design as a paper.
  // REQUIRES: mu held.
  Status paper(const designRef& design, Paper& out);

  // Held by every account route from start to end, network exchanges included; the only lock
  // ever taken before App::mu.
  std::mutex mu;
  std::shared_ptr<WorkbenchClient> client;       // GUARDED_BY(mu); none means signed out
  std::optional<std::vector<orderRef>> orders;   // GUARDED_BY(mu)
  std::optional<std::vector<designRef>> designs; // GUARDED_BY(mu); template designs only
  std::string user;                              // GUARDED_BY(mu)

 private:
  App& app_;
};

}  // namespace mirelo
