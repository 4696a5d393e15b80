/*
 * Stores the app's state and the booths' reports in PostgreSQL, and keeps in memory the events
 * last read or written. The state row's version ties it together: a commit raises it by one and
 * stamps it as the revision on the events it writes, so a poll compares one number and a read
 * fetches papers only for events whose revision differs from the cached one. A commit is refused
 * when the stored version is no longer the one this object last saw. The import and the sync key
 * run on the caller's connection, and so inside the caller's transaction if it has one.
 */
#include "database_state.h"

#include <set>

#include "log.h"

namespace mirelo {

namespace {

// Equal identities settle it without comparing the bytes, which matters for large images;
// different identities still compare by content.
bool sameText(const SharedText& a, const SharedText& b) {
  return a.size() == b.size() && (a.identity() == b.identity() || a.str() == b.str());
}

// Decides whether commit() may leave an event's rows and revision alone, so a field that is stored
// must also be compared here. An absent paper list differs from an empty one.
bool sameEvent(const Event& a, const Event& b) {
  if (a.ID != b.ID || a.Name != b.Name || a.Date != b.Date || a.Version != b.Version) return false;
  if (a.Papers.has_value() != b.Papers.has_value()) return false;
  if (!a.Papers) return true;
  if (a.Papers->size() != b.Papers->size()) return false;
  for (std::size_t i = 0; i < a.Papers->size(); ++i) {
    const Paper &p = (*a.Papers)[i], &q = (*b.Papers)[i];
    if (p.ID != q.ID || p.Name != q.Name || p.Version != q.Version || !sameText(p.Data, q.Data)) return false;
  }
  return true;
}

// A text[] literal of `items`, each quoted.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (const char c : items[i]) {
      // Only the quote and the backslash need escaping inside quotes; commas and braces are then
      // plain text. The items a"b and c give {"a\"b","c"}, and no items give {}.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The event row goes first because the papers refer to it by foreign key. The caller provides the
// transaction; without one, a failure midway would leave the event with some of its papers
// missing.
Status writeEvent(DatabaseConnection& db, const Event& event, std::size_t position, std::int64_t revision) {
  const std::string at = std::to_string(position), rev = std::to_string(revision);
  if (auto s = db.exec("INSERT INTO mirelo_events (id, position, revision, name, date, has_papers, version) "
                       "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET position = $2, "
                       "revision = $3, name = $4, date = $5, has_papers = $6, version = $7",
                       {{event.ID}, {at}, {rev}, {event.Name}, {event.Date}, {event.Papers ? "true" : "false"}, {event.Version}});
      !s.ok())
    return s;
  // All papers are replaced, so a list cut from five to three leaves no old rows at positions 3
  // and 4.
  if (auto s = db.exec("DELETE FROM mirelo_papers WHERE event_id = $1", {{event.ID}}); !s.ok()) return s;
  if (!event.Papers) return Status::Ok();
  for (std::size_t i = 0; i < event.Papers->size(); ++i) {
    const Paper& paper = (*event.Papers)[i];
    // Param only views its value; the temporary position text lives until exec returns because it
    // belongs to the same expression.
    if (auto s = db.exec("INSERT INTO mirelo_papers (event_id, position, id, name, version, data) "
                         "VALUES ($1, $2, $3, $4, $5, $6)",
                         {{event.ID}, {std::to_string(i)}, {paper.ID}, {paper.Name}, {paper.Version},
                          {.value = paper.Data.str(), .binary = true}});
        !s.ok())
      return s;
  }
  return Status::Ok();
}

// No WHERE is needed, as the table's check on only_row allows a single row. The version written
// here is what other nodes' refresh() notices.
Status writeSmallFields(DatabaseConnection& db, const State& state, std::int64_t version) {
  return db.exec("UPDATE mirelo_state SET version = $1, server = $2, token = $3, synced = $4",
                 {{std::to_string(version)}, {state.config.Server}, {state.config.Token}, {state.Synced}});
}

}  // namespace

// Needs a transaction with one snapshot, as load() opens, since its three queries must agree with
// each other.
ErrorOr<State> DatabaseStateKeeping::read(DatabaseConnection& db) {
  auto head = db.query("SELECT version, server, token, synced FROM mirelo_state");
  if (!head) return head.status();
  if (head->size() != 1) return Status::Error("mirelo_state: no row");
  State state;
  const std::int64_t version = head->integer(0, 0);
  state.config.Server = std::string(head->text(0, 1));
  state.config.Token = std::string(head->text(0, 2));
  state.Synced = std::string(head->text(0, 3));

  // Positions may have gaps after an import, so they serve only for ordering; the id settles ties.
  auto rows = db.query("SELECT id, revision, name, date, has_papers, version FROM mirelo_events ORDER BY position, id");
  if (!rows) return rows.status();
  std::map<std::string, Kept> events;
  std::vector<std::string> order, stale;
  for (int r = 0; r < rows->size(); ++r) {
    std::string id(rows->text(r, 0));
    const std::int64_t revision = rows->integer(r, 1);
    order.push_back(id);
    // Same revision means same content, so the cached event is reused with its papers. A mere move
    // keeps the revision, which is fine because the order comes from this query and not from the
    // cache.
    if (auto cached = events_.find(id); cached != events_.end() && cached->second.revision == revision) {
      events[id] = cached->second;
      continue;
    }
    Event event{.ID = id, .Name = std::string(rows->text(r, 2)), .Date = std::string(rows->text(r, 3)),
                .Version = std::string(rows->text(r, 5))};
    // A boolean arrives as "t" or "f" in a text answer. The list is created even if no paper rows
    // follow, which keeps an empty list distinct from none.
    if (rows->text(r, 4) == "t") event.Papers.emplace();
    events[id] = Kept{revision, std::move(event)};
    stale.push_back(std::move(id));
  }
  if (!stale.empty()) {
    // Binary answers: the images come as the bytes they are, unescaped.
    auto papers = db.query("SELECT event_id, id, name, version, data FROM mirelo_papers WHERE event_id = ANY($1::text[]) "
                           "ORDER BY event_id, position",
                           {{textArray(stale)}}, true);
    if (!papers) return papers.status();
    for (int r = 0; r < papers->size(); ++r) {
      auto& event = events[std::string(papers->text(r, 0))].event;
      if (!event.Papers) event.Papers.emplace();
      event.Papers->push_back(Paper{.ID = std::string(papers->text(r, 1)), .Name = std::string(papers->text(r, 2)),
                                    .Data = std::string(papers->text(r, 4)), .Version = std::string(papers->text(r, 3))});
    }
  }
  state.Events.emplace();
  for (const auto& id : order) state.Events->push_back(events[id].event);
  // Replaced only after the queries succeeded, so a failed one leaves the earlier version and
  // events paired. Events gone from the table drop out of the cache here.
  version_ = version;
  events_ = std::move(events);
  return state;
}

ErrorOr<State> DatabaseStateKeeping::load() {
  std::optional<State> state;
  Status status = database_->transaction([&](DatabaseConnection& db) -> Status {
    // Must precede the transaction's first query. Otherwise a commit by another node between the
    // queries could pair the events of one version with the papers of the next.
    if (auto s = db.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !s.ok()) return s;
    auto read = this->read(db);
    if (!read) return read.status();
    state = std::move(*read);
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return std::move(*state);
}

ErrorOr<std::optional<State>> DatabaseStateKeeping::refresh() {
  // One short statement while nothing changed, which is nearly always.
  std::int64_t version = -1;
  Status status = database_->run([&](DatabaseConnection& db) -> Status {
    auto rows = db.query("SELECT version FROM mirelo_state");
    if (!rows) return rows.status();
    if (rows->size() == 1) version = rows->integer(0, 0);
    return Status::Ok();
  });
  if (!status.ok()) return status;
  // An empty optional tells the caller that its state is still current, as opposed to an error.
  if (version == version_) return std::optional<State>();
  auto state = load();
  if (!state) return state.status();
  return std::optional<State>(std::move(*state));
}

// Writes only the difference between `base` and `next`, so `base` must be the state as stored at
// version_; a difference between `base` and the tables would go unnoticed.
Status DatabaseStateKeeping::commit(const State& base, const State& next) {
  static const std::vector<Event> none;
  const auto& before = base.Events ? *base.Events : none;
  const auto& after = next.Events ? *next.Events : none;
  std::map<std::string_view, std::pair<const Event*, std::size_t>> old;
  for (std::size_t i = 0; i < before.size(); ++i) old[before[i].ID] = {&before[i], i};
  std::set<std::string_view> kept;
  std::set<std::string> written;
  std::int64_t version = 0;
  Status status = database_->transaction([&](DatabaseConnection& db) -> Status {
    // The row lock puts the nodes' commits one after the other.
    auto current = db.query("SELECT version FROM mirelo_state FOR UPDATE");
    if (!current) return current.status();
    // With two nodes at version 7, the first commits 8; the second waits for the row lock, then
    // finds 8 instead of 7 and gets the conflict without having written anything.
    if (current->size() != 1 || current->integer(0, 0) != version_)
      return Status::Conflict("活动已在另一台后台更改，请重试");
    version = version_ + 1;
    for (const auto& event : after) kept.insert(event.ID);
    // The papers of a deleted event go with it through the foreign key's cascade.
    for (const auto& event : before)
      if (!kept.contains(event.ID))
        if (auto s = db.exec("DELETE FROM mirelo_events WHERE id = $1", {{event.ID}}); !s.ok()) return s;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const Event& event = after[i];
      const auto found = old.find(event.ID);
      if (found != old.end() && sameEvent(*found->second.first, event)) {
        // An unchanged event that moved from place 2 to 0 gets a new position but keeps its
        // revision, so no node fetches its papers again.
        if (found->second.second != i)
          if (auto s = db.exec("UPDATE mirelo_events SET position = $2 WHERE id = $1", {{event.ID}, {std::to_string(i)}});
              !s.ok())
            return s;
        continue;
      }
      if (auto s = writeEvent(db, event, i, version); !s.ok()) return s;
      written.insert(event.ID);
    }
    return writeSmallFields(db, next, version);
  });
  if (!status.ok()) return status;
  // Changed only once the transaction has committed, so after a failure the cache still describes
  // the version it was read at.
  version_ = version;
  std::map<std::string, Kept> events;
  // Rewritten events are cached under the new version, the others under their old revision. An
  // unchanged event missing from the cache stays out, and the next read() fetches it.
  for (const auto& event : after) {
    if (written.contains(event.ID)) events[event.ID] = Kept{version, event};
    else if (auto cached = events_.find(event.ID); cached != events_.end()) events[event.ID] = cached->second;
  }
  events_ = std::move(events);
  return Status::Ok();
}

// ---- Fleet ---------------------------------------------------------------------------------------

namespace {
constexpr std::int64_t kHistoryMilliseconds = 24LL * 3600 * 1000;
}

// The report is stored twice, as the booth's latest and as a history row, in one transaction. With
// a limit of 3 and four booths, OFFSET 3 leaves just the one with the oldest arrival to delete;
// its history rows stay.
Status DatabaseFleetKeeping::keep(const std::string& boothId, const std::string& report, std::int64_t arrived,
                                  std::size_t limit) {
  return database_->transaction([&](DatabaseConnection& db) -> Status {
    const std::string at = std::to_string(arrived);
    if (auto s = db.exec("INSERT INTO mirelo_booths (booth_id, arrived, report) VALUES ($1, $2, $3) "
                         "ON CONFLICT (booth_id) DO UPDATE SET arrived = $2, report = $3",
                         {{boothId}, {at}, {report}});
        !s.ok())
      return s;
    // A new booth beyond the limit pushes out the one heard from longest ago.
    if (auto s = db.exec("DELETE FROM mirelo_booths WHERE booth_id IN (SELECT booth_id FROM mirelo_booths "
                         "ORDER BY arrived DESC, booth_id OFFSET $1)",
                         {{std::to_string(limit)}});
        !s.ok())
      return s;
    if (auto s = db.exec("INSERT INTO mirelo_booth_history (booth_id, arrived, report) VALUES ($1, $2, $3)",
                         {{boothId}, {at}, {report}});
        !s.ok())
      return s;
    // The cutoff counts back from this report's arrival, not from the server's clock: an arrival
    // of 100,000,000 removes rows before 13,600,000.
    return db.exec("DELETE FROM mirelo_booth_history WHERE arrived < $1", {{std::to_string(arrived - kHistoryMilliseconds)}});
  });
}

// Gives pairs of report and arrival, the shape importFiles() takes, in no particular order.
ErrorOr<std::vector<std::pair<std::string, std::int64_t>>> DatabaseFleetKeeping::all() {
  std::vector<std::pair<std::string, std::int64_t>> booths;
  Status status = database_->run([&](DatabaseConnection& db) -> Status {
    auto rows = db.query("SELECT report, arrived FROM mirelo_booths");
    if (!rows) return rows.status();
    for (int r = 0; r < rows->size(); ++r) booths.emplace_back(std::string(rows->text(r, 0)), rows->integer(r, 1));
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return booths;
}

// ---- Sync key and import -------------------------------------------------------------------------

ErrorOr<std::string> sharedSyncKey(DatabaseConnection& db, const std::string& proposed) {
  // The first node to insert decides the key; the others' proposals are dropped, and the query
  // below gives them the stored one.
  if (auto s = db.exec("INSERT INTO mirelo_settings (name, value) VALUES ('sync_key', $1) ON CONFLICT (name) DO NOTHING",
                       {{proposed}});
      !s.ok())
    return s;
  auto rows = db.query("SELECT value FROM mirelo_settings WHERE name = 'sync_key'");
  if (!rows) return rows.status();
  if (rows->size() != 1 || rows->text(0, 0).empty()) return Status::Error("mirelo_settings: no sync key");
  return std::string(rows->text(0, 0));
}

ErrorOr<bool> importFiles(DatabaseConnection& db, const State& state,
                          const std::vector<std::pair<std::string, std::int64_t>>& fleet, const std::string& token) {
  auto marker = db.query("SELECT value FROM mirelo_settings WHERE name = 'imported'");
  if (!marker) return marker.status();
  auto count = db.query("SELECT count(*) FROM mirelo_events");
  if (!count) return count.status();
  // The marker is needed beside the count: once all events have been deleted the count is 0 again,
  // and the old files must not come back.
  if (marker->size() > 0 || count->integer(0, 0) > 0) return false;
  const auto& events = state.Events ? *state.Events : std::vector<Event>{};
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A list with an identifier twice is served with its first.
    if (!seen.insert(events[i].ID).second) continue;
    if (auto s = writeEvent(db, events[i], i, 1); !s.ok()) return s;
  }
  // A new schema starts at version 0, so 1 shows as a change to a node that had already read it.
  if (auto s = writeSmallFields(db, state, 1); !s.ok()) return s;
  for (const auto& [report, arrived] : fleet) {
    boost::json::value parsed;
    BoothReport decoded;
    // The table's key is the booth id inside the report, so a report that cannot be decoded is
    // skipped rather than failing the import.
    if (!parseFirstValue(report, parsed).ok() || !decodeValue(parsed, decoded)) continue;
    if (auto s = db.exec("INSERT INTO mirelo_booths (booth_id, arrived, report) VALUES ($1, $2, $3) "
                         "ON CONFLICT (booth_id) DO NOTHING",
                         {{decoded.boothId}, {std::to_string(arrived)}, {report}});
        !s.ok())
      return s;
  }
  // Unlike in sharedSyncKey(), a token given here replaces a stored key; an empty one leaves it
  // untouched.
  if (!token.empty())
    if (auto s = db.exec("INSERT INTO mirelo_settings (name, value) VALUES ('sync_key', $1) "
                         "ON CONFLICT (name) DO UPDATE SET value = $1",
                         {{token}});
        !s.ok())
      return s;
  if (auto s = db.exec("INSERT INTO mirelo_settings (name, value) VALUES ('imported', now()::text)"); !s.ok()) return s;
  return true;
}

}  // namespace mirelo
