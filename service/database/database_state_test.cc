// The state store's operations against both keepings, the files of one machine and the database
// nodes share, and what only the database has to hold: two nodes' stores seeing each other's
// changes, a change refused whole, the migration and the import.
#include "database_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <tuple>
#include <thread>

#include "ids.h"

#include "testing/postgres_server.h"

namespace mirelo {
namespace {

using namespace mirelo::testkit;

const std::string kPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// One cluster for the whole program; each test its own database in it.
PostgresServer& cluster() {
  static PostgresServer* server = new PostgresServer();
  return *server;
}

std::shared_ptr<Database> freshDatabase() {
  static int made = 0;
  const std::string name = "state_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
  cluster().createDatabase(name);
  auto database = std::make_shared<Database>(DatabaseOptions{.url = cluster().url(name)});
  if (auto migrated = migrate(*database); !migrated) throw std::runtime_error(migrated.error());
  return database;
}

Paper paper(std::string name, std::string data) {
  return Paper{.ID = sha256Hex(data).substr(0, 32), .Name = std::move(name), .Data = data, .Version = sha256Hex(data)};
}

Event event(std::string id, std::string name, std::vector<Paper> papers) {
  return Event{.ID = std::move(id), .Name = std::move(name), .Date = "2025-03-09", .Papers = std::move(papers), .Version = now()};
}

struct Keepings {
  std::string name;
  // A keeping of one store; each call another handle on the same kept state.
  std::function<std::unique_ptr<StateKeeping>()> open;
};

class StateStoreTable : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "files") {
      open_ = [file = (dir_ / "state.json").string()] { return std::make_unique<FileStateKeeping>(file); };
    } else {
      auto database = freshDatabase();
      open_ = [database] { return std::make_unique<DatabaseStateKeeping>(database); };
    }
  }
  std::function<std::unique_ptr<StateKeeping>()> open_;
  TempDir dir_;
};

// Each step changes the state as a route would and commits it; a store opened afresh on the
// same keeping then reads exactly what the committing store holds.
TEST_P(StateStoreTable, EveryCommitReadsBackWhole) {
  const std::string large = "data:image/png;base64," + std::string(8 * 1024 * 1024, 'Q');
  const std::string escaped = "data:image/png;base64,\"<&>\\\x01";
  struct Step {
    const char* name;
    std::function<void(State&)> change;
  };
  const Step steps[] = {
      {"publish a first event", [&](State& s) { s.upsertEvent(event("e1", "婚礼", {paper("a", kPng)})); }},
      {"publish a second, no papers", [&](State& s) { s.upsertEvent(Event{.ID = "e2", .Name = "年会"}); }},
      {"replace the first in its place",
       [&](State& s) { s.upsertEvent(event("e1", "婚礼 <新>", {paper("b", large), paper("c", escaped)})); }},
      {"an empty paper list, not an absent one", [&](State& s) { s.upsertEvent(event("e3", "空", {})); }},
      {"add a paper to an event", [&](State& s) { (*s.Events)[2].mergePapers({paper("d", kPng)}); }},
      {"the link settings and the sync time",
       [&](State& s) {
         s.config = {.Server = "https://b.example", .Token = "t&"};
         s.Synced = now();
       }},
      {"the list replaced whole, in another order",
       [&](State& s) {
         auto events = *s.Events;
         s.Events = std::vector<Event>{events[2], event("e4", "新", {paper("e", kPng)}), events[0]};
       }},
      {"every event gone", [&](State& s) { s.Events = std::vector<Event>{}; }},
  };
  Store store(open_());
  ASSERT_TRUE(store.keepIn(open_()).ok());
  for (const auto& step : steps) {
    std::lock_guard lock(store.mutex());
    ASSERT_TRUE(store.available().ok()) << step.name;
    State next = store.state();
    step.change(next);
    ASSERT_TRUE(store.persist(next).ok()) << step.name;
    EXPECT_EQ(serializeStateText(store.state()), serializeStateText(next)) << step.name;
    Store again(open_());
    ASSERT_TRUE(again.keepIn(open_()).ok()) << step.name;
    std::lock_guard other(again.mutex());
    EXPECT_EQ(serializeStateText(again.state()), serializeStateText(next)) << step.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Keepings, StateStoreTable, ::testing::Values("files", "database"),
                         [](const auto& info) { return info.param; });

// Two nodes' stores on one database: what one commits, the other reads at its next lock; a
// change made from a state another node has since changed is refused and changes nothing.
TEST(DatabaseStore, NodesSeeEachOthersCommitsAndConflictsChangeNothing) {
  auto database = freshDatabase();
  Store a(std::make_unique<FileStateKeeping>("/nonexistent")), b(std::make_unique<FileStateKeeping>("/nonexistent"));
  ASSERT_TRUE(a.keepIn(std::make_unique<DatabaseStateKeeping>(database)).ok());
  ASSERT_TRUE(b.keepIn(std::make_unique<DatabaseStateKeeping>(database)).ok());
  {
    std::lock_guard lock(a.mutex());
    State next = a.state();
    next.upsertEvent(event("e1", "婚礼", {paper("a", kPng)}));
    ASSERT_TRUE(a.persist(next).ok());
  }
  {
    std::lock_guard lock(b.mutex());
    ASSERT_NE(b.state().findEvent("e1"), nullptr);
    EXPECT_EQ((*b.state().findEvent("e1")->Papers)[0].Data.str(), kPng);
  }
  // b's keeping commits from what it read last, while a has committed since.
  DatabaseStateKeeping stale(database);
  auto base = stale.load();
  ASSERT_TRUE(base);
  {
    std::lock_guard lock(a.mutex());
    State next = a.state();
    next.upsertEvent(event("e2", "年会", {}));
    ASSERT_TRUE(a.persist(next).ok());
  }
  State mine = *base;
  mine.upsertEvent(event("e1", "覆盖", {}));
  EXPECT_EQ(stale.commit(*base, mine).code, StatusCode::Conflict);
  std::lock_guard lock(b.mutex());
  EXPECT_EQ(b.state().findEvent("e1")->Name, "婚礼");
  EXPECT_NE(b.state().findEvent("e2"), nullptr);
}

// The database gone: the store says so at its next lock and refuses to commit; back, it reads the
// state as it was and commits again, without a new store.
TEST(DatabaseStore, DownThenBackWithoutRestart) {
  auto database = freshDatabase();
  Store store(std::make_unique<FileStateKeeping>("/nonexistent"));
  ASSERT_TRUE(store.keepIn(std::make_unique<DatabaseStateKeeping>(database)).ok());
  {
    std::lock_guard lock(store.mutex());
    State next = store.state();
    next.upsertEvent(event("e1", "婚礼", {}));
    ASSERT_TRUE(store.persist(next).ok());
  }
  cluster().stop();
  {
    std::lock_guard lock(store.mutex());
    EXPECT_EQ(store.available().code, StatusCode::Unavailable);
    EXPECT_EQ(store.available().error, kDatabaseDown);
    State next = store.state();
    next.upsertEvent(event("e2", "年会", {}));
    EXPECT_EQ(store.persist(next).code, StatusCode::Unavailable);
  }
  cluster().start();
  // The first tries after a failure are answered at once, without waiting for a connection.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(store.mutex());
    return store.available().ok();
  }, 10s));
  std::lock_guard lock(store.mutex());
  EXPECT_NE(store.state().findEvent("e1"), nullptr);
  EXPECT_EQ(store.state().findEvent("e2"), nullptr);
  State next = store.state();
  next.upsertEvent(event("e2", "年会", {}));
  EXPECT_TRUE(store.persist(next).ok());
}

// Nodes starting at once migrate the schema once; a file-based backend's state, fleet and key
// moved in keep every event, paper, report and the key, and a second import does nothing.
TEST(DatabaseStore, MigratesOnceAndImportsOnce) {
  static int made = 0;
  const std::string name = "migrate_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
  cluster().createDatabase(name);
  State files;
  files.Events = std::vector<Event>{event("e1", "婚礼", {paper("a", kPng), paper("b", kPng + "x")}), Event{.ID = "e2", .Name = "年会"}};
  files.Synced = "2025-03-09T06:30:05Z";
  const std::vector<std::pair<std::string, std::int64_t>> fleet = {
      {encodeJSON(BoothReport{.boothId = "booth1", .name = "一号"}), 1000},
      {encodeJSON(BoothReport{.boothId = "booth2", .name = "二号"}), 2000}};
  std::atomic<int> imported{0}, fresh{0};
  std::vector<std::string> keys(4);
  std::vector<std::thread> nodes;
  for (int i = 0; i < 4; ++i)
    nodes.emplace_back([&, i] {
      Database database({.url = cluster().url(name)});
      auto before = migrate(database, [&](DatabaseConnection& db, int) -> Status {
        auto done = importFiles(db, files, fleet, "filetoken");
        if (!done) return done.status();
        if (*done) ++imported;
        auto key = sharedSyncKey(db, "other" + std::to_string(i));
        if (!key) return key.status();
        keys[static_cast<std::size_t>(i)] = *key;
        return Status::Ok();
      });
      ASSERT_TRUE(before) << before.error();
      if (*before == 0) ++fresh;
    });
  for (auto& node : nodes) node.join();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(imported.load(), 1);
  for (const auto& key : keys) EXPECT_EQ(key, "filetoken");
  ASSERT_EQ(cluster().psql("SELECT string_agg(version::text, ',' ORDER BY version) FROM mirelo_migrations", name), 0);
  EXPECT_EQ(cluster().psqlOutput(), "1,2\n");

  auto database = std::make_shared<Database>(DatabaseOptions{.url = cluster().url(name)});
  auto loaded = DatabaseStateKeeping(database).load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(serializeStateText(*loaded), serializeStateText(files));
  Fleet kept("/nonexistent");
  kept.keepIn(std::make_unique<DatabaseFleetKeeping>(database));
  const auto view = kept.json();
  ASSERT_TRUE(view);
  EXPECT_NE(view->find("\"boothId\":\"booth1\""), std::string::npos);
  EXPECT_NE(view->find("\"boothId\":\"booth2\""), std::string::npos);
}

// The fleet in the database: the last report per booth, the booth heard from longest ago pushed
// out beyond the limit, and a day of every booth's reports beside them.
TEST(DatabaseStore, FleetKeepsLastReportsAndADayOfHistory) {
  auto database = freshDatabase();
  DatabaseFleetKeeping fleet(database);
  const std::int64_t t = 1'000'000'000'000;
  const std::int64_t day = 24LL * 3600 * 1000;
  const std::tuple<const char*, std::int64_t, const char*> reports[] = {
      {"booth1", t, "a"}, {"booth1", t + 1, "b"}, {"booth2", t + 2, "c"}, {"booth3", t + 3, "d"}};
  for (const auto& [booth, arrived, name] : reports)
    ASSERT_TRUE(fleet.keep(booth, encodeJSON(BoothReport{.boothId = booth, .name = name}), arrived, 2).ok());
  auto kept = fleet.all();
  ASSERT_TRUE(kept);
  std::set<std::pair<std::string, std::int64_t>> last;
  for (const auto& [report, arrived] : *kept) last.insert({report.substr(0, report.find(",\"version\"")), arrived});
  EXPECT_EQ(last, (std::set<std::pair<std::string, std::int64_t>>{{R"({"boothId":"booth2","name":"c")", t + 2},
                                                                   {R"({"boothId":"booth3","name":"d")", t + 3}}));
  auto count = [&](const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(database->run([&](DatabaseConnection& db) -> Status {
      auto rows = db.query(sql);
      if (!rows) return rows.status();
      n = rows->integer(0, 0);
      return Status::Ok();
    }).ok());
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM mirelo_booth_history"), 4);
  ASSERT_TRUE(fleet.keep("booth2", encodeJSON(BoothReport{.boothId = "booth2"}), t + 2 * day, 2).ok());
  EXPECT_EQ(count("SELECT count(*) FROM mirelo_booth_history"), 1);
}

// The database's address: the environment's before the file's; the file, holding a password, is
// refused unless it is root's alone; a text libpq cannot read is refused without repeating it.
TEST(DatabaseStore, AddressFromTheEnvironmentOrAFileOfRootsAlone) {
  TempDir dir;
  const std::string file = (dir / "database.conf").string();
  const auto none = [](const char*) { return std::string(); };
  EXPECT_EQ(*databaseURL(none, file), "");
  writeText(file, "MIRELO_DATABASE_URL='postgresql://mirelo:pw@db.example/mirelo'\n");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(*databaseURL(none, file), "postgresql://mirelo:pw@db.example/mirelo");
  EXPECT_EQ(*databaseURL([](const char*) { return std::string("host=other"); }, file), "host=other");
  ::chmod(file.c_str(), 0640);
  EXPECT_FALSE(databaseURL(none, file));
  const auto unreadable = databaseURL([](const char*) { return std::string("host=x password=hidden port"); }, file);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace mirelo
