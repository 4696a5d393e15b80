// The state, the sync key and the fleet's reports in PostgreSQL, for backend nodes that serve one
// fleet together. Every change is one transaction; every read is checked against the state's
// version, so a node never answers from a copy it cannot prove the latest.
#pragma once

#include <map>
#include <memory>

#include "database.h"
#include "fleet.h"
#include "store.h"

namespace mirelo {

// Events in rows of their own, papers beside them as bytea: one transaction holds an event and
// its papers, so no failure leaves a paper without its event or the other way round. A refresh
// asks for the version alone, and reads again only the events whose revision moved.
class DatabaseStateKeeping : public StateKeeping {
 public:
  explicit DatabaseStateKeeping(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  ErrorOr<State> load() override;
  ErrorOr<std::optional<State>> refresh() override;
  Status commit(const State& base, const State& next) override;

 private:
  struct Kept {
    std::int64_t revision = 0;
    Event event;
  };
  ErrorOr<State> read(DatabaseConnection& db);

  const std::shared_ptr<Database> database_;
  std::int64_t version_ = -1;
  std::map<std::string, Kept> events_;
};

// The fleet's last report of each booth, and a day of history, in the database.
class DatabaseFleetKeeping : public FleetKeeping {
 public:
  explicit DatabaseFleetKeeping(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  Status keep(const std::string& boothId, const std::string& report, std::int64_t arrived, std::size_t limit) override;
  ErrorOr<std::vector<std::pair<std::string, std::int64_t>>> all() override;

 private:
  const std::shared_ptr<Database> database_;
};

// The sync key all nodes share: the one kept, else `proposed` (an imported token file or a new
// key) kept now. Inside a transaction (the migration's).
ErrorOr<std::string> sharedSyncKey(DatabaseConnection& db, const std::string& proposed);

// What a file-based backend kept, moved into an empty database in the migration's transaction:
// its state, its fleet and its sync key. Nothing when the database already holds a state (another
// node imported it, or it was imported before). Gives whether it imported.
ErrorOr<bool> importFiles(DatabaseConnection& db, const State& state,
                          const std::vector<std::pair<std::string, std::int64_t>>& fleet, const std::string& token);

}  // namespace mirelo
