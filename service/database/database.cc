#include "database.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <thread>

#include "log.h"
#include "photo_store.h"

namespace mirelo {

namespace {

// Taken by every node before it migrates or imports: 0x6d69_7265_6c6f ("mirelo").
constexpr std::int64_t kMigrationLock = 0x6d6972656c6f;

// libpq's own text, first line only (it may carry a hint on the next).
std::string firstLine(const char* text) {
  std::string line = text ? text : "";
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

// Each step is run once, in order, in the transaction that records it.
const std::vector<std::string_view>& migrations() {
  static const std::vector<std::string_view> steps = {
      // 1: the published events and their papers, the state's small fields, the sync key and
      // the fleet's last reports.
      R"sql(
CREATE TABLE mirelo_state (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  version bigint NOT NULL,
  server text NOT NULL DEFAULT '',
  token text NOT NULL DEFAULT '',
  synced text NOT NULL DEFAULT '');
INSERT INTO mirelo_state (version) VALUES (0);
CREATE TABLE mirelo_settings (name text PRIMARY KEY, value text NOT NULL);
CREATE TABLE mirelo_events (
  id text PRIMARY KEY,
  position bigint NOT NULL,
  revision bigint NOT NULL,
  name text NOT NULL,
  date text NOT NULL,
  has_papers boolean NOT NULL,
  version text NOT NULL);
CREATE TABLE mirelo_papers (
  event_id text NOT NULL REFERENCES mirelo_events (id) ON DELETE CASCADE,
  position integer NOT NULL,
  id text NOT NULL,
  name text NOT NULL,
  version text NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (event_id, position));
CREATE TABLE mirelo_booths (
  booth_id text PRIMARY KEY,
  arrived bigint NOT NULL,
  report text NOT NULL);
CREATE INDEX mirelo_booths_arrived ON mirelo_booths (arrived);
)sql",
      // 2: every report kept for a day beside the last one, for the fleet's history.
      R"sql(
CREATE TABLE mirelo_booth_history (
  booth_id text NOT NULL,
  arrived bigint NOT NULL,
  report text NOT NULL);
CREATE INDEX mirelo_booth_history_arrived ON mirelo_booth_history (arrived);
CREATE INDEX mirelo_booth_history_booth ON mirelo_booth_history (booth_id, arrived);
)sql",
  };
  return steps;
}

}  // namespace

// ---- Rows ----------------------------------------------------------------------------------------

Rows::Rows(pg_result* result) : result_(result) {}
Rows::~Rows() {
  if (result_) PQclear(result_);
}
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}
int Rows::size() const { return result_ ? PQntuples(result_) : 0; }
bool Rows::null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
std::string_view Rows::text(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}
std::int64_t Rows::integer(int row, int column) const { return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10); }

// ---- Connection ----------------------------------------------------------------------------------

DatabaseConnection::~DatabaseConnection() { PQfinish(conn_); }

bool DatabaseConnection::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

ErrorOr<Rows> DatabaseConnection::query(std::string_view sql, const std::vector<Param>& params, bool binary) {
  // Text parameters go as C strings (the server parses them by the column's type); binary ones
  // with their lengths.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& param = params[i];
    if (param.null) continue;
    if (param.binary) {
      values[i] = param.value.data();
      lengths[i] = static_cast<int>(param.value.size());
      formats[i] = 1;
    } else {
      texts[i] = std::string(param.value);
      values[i] = texts[i].c_str();
    }
  }
  const std::string statement(sql);
  // Without parameters a text may hold several statements (a migration step).
  pg_result* result = params.empty() && !binary
                          ? PQexec(conn_, statement.c_str())
                          : PQexecParams(conn_, statement.c_str(), static_cast<int>(params.size()), nullptr,
                                         values.data(), lengths.data(), formats.data(), binary ? 1 : 0);
  Rows rows(result);
  const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const std::string why = firstLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // Class 08 is the connection's; 57P is the server's going away; a statement over its time.
  const std::string sqlState = state ? state : "";
  if (broken() || sqlState.starts_with("08") || sqlState.starts_with("57P") || sqlState == "57014")
    return Status::Unavailable(why.empty() ? "connection lost" : why);
  if (sqlState == "40001" || sqlState == "40P01") return Status::Conflict(why);
  return Status::Error(why);
}

Status DatabaseConnection::exec(std::string_view sql, const std::vector<Param>& params) {
  auto rows = query(sql, params);
  return rows ? Status::Ok() : rows.status();
}


// ---- Database ------------------------------------------------------------------------------------

Database::Database(DatabaseOptions options) : options_(std::move(options)) {
  // libpq's texts may quote a piece of the connection string; the password never goes out.
  if (PQconninfoOption* parsed = PQconninfoParse(options_.url.c_str(), nullptr)) {
    for (auto* option = parsed; option->keyword; ++option)
      if (std::string_view(option->keyword) == "password" && option->val && *option->val) password_ = option->val;
    PQconninfoFree(parsed);
  }
}

std::string Database::redacted(std::string text) const {
  if (!password_.empty())
    for (auto at = text.find(password_); at != std::string::npos; at = text.find(password_, at))
      text.replace(at, password_.size(), "***");
  return text;
}
Database::~Database() = default;

ErrorOr<std::unique_ptr<DatabaseConnection>> Database::connect() {
  const std::string timeout = std::to_string(options_.connectTimeout.count());
  const std::string settings = "-c statement_timeout=" + std::to_string(options_.statementTimeout.count()) +
                               " -c lock_timeout=" + std::to_string(options_.statementTimeout.count()) +
                               " -c idle_in_transaction_session_timeout=60000";
  // A server that stops answering mid-query is given up on in seconds, not TCP's minutes.
  const std::string userTimeout = std::to_string(options_.statementTimeout.count() + 2000);
  // The URL first: the limits after it override any it names.
  const char* keys[] = {"dbname", "connect_timeout", "options", "tcp_user_timeout", "keepalives",
                        "keepalives_idle", "keepalives_interval", "keepalives_count", "application_name", nullptr};
  const char* values[] = {options_.url.c_str(), timeout.c_str(), settings.c_str(), userTimeout.c_str(), "1",
                          "5", "2", "2", "mirelo", nullptr};
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  auto connection = std::make_unique<DatabaseConnection>(conn);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    logLine("database: " + redacted(firstLine(conn ? PQerrorMessage(conn) : "out of memory")));
    std::lock_guard lock(mu_);
    downUntil_ = std::chrono::steady_clock::now() + options_.retryAfter;
    return Status::Unavailable("database down");
  }
  // The server's notices ("already exists, skipping") are no news for the log.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  std::lock_guard lock(mu_);
  downUntil_.reset();
  return connection;
}

std::unique_ptr<DatabaseConnection> Database::idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void Database::giveBack(std::unique_ptr<DatabaseConnection> connection) {
  if (connection->broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.idleConnections) idle_.push_back(std::move(connection));
}

Status Database::down(const Status& cause) {
  logLine("database: " + redacted(cause.error));
  // A server that stops answering would hold every caller for its time limit; for a moment the
  // next ones hear at once that it is down.
  std::lock_guard lock(mu_);
  downUntil_ = std::chrono::steady_clock::now() + options_.retryAfter;
  return Status::Unavailable(std::string(kDatabaseDown));
}

Status Database::attempt(const std::function<Status(DatabaseConnection&)>& work, bool inTransaction) {
  {
    std::lock_guard lock(mu_);
    if (downUntil_ && std::chrono::steady_clock::now() < *downUntil_) return Status::Unavailable(std::string(kDatabaseDown));
  }
  for (int round = 0; round < 2; ++round) {
    auto connection = idle();
    const bool wasIdle = connection != nullptr;
    if (!connection) {
      auto made = connect();
      if (!made) return Status::Unavailable(std::string(kDatabaseDown));
      connection = std::move(*made);
    }
    bool started = false;
    Status status = Status::Ok();
    if (inTransaction) {
      status = connection->exec("BEGIN");
      started = status.ok();
    }
    if (status.ok()) status = work(*connection);
    if (inTransaction && started) {
      if (status.ok()) {
        status = connection->exec("COMMIT");
      } else if (!connection->broken()) {
        (void)connection->exec("ROLLBACK");
      }
    }
    // A connection that the server dropped while it lay idle: nothing of the work got through
    // when its first statement already failed, so a fresh connection does it again.
    const bool retry = wasIdle && connection->broken() && round == 0 && !status.ok() && (!inTransaction || !started);
    if (status.ok() || !connection->broken()) {
      giveBack(std::move(connection));
      if (status.code == StatusCode::Unavailable) return down(status);
      return status;
    }
    if (!retry) {
      {
        std::lock_guard lock(mu_);
        idle_.clear();  // the others went down with it
      }
      return down(status);
    }
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  return Status::Unavailable(std::string(kDatabaseDown));
}

Status Database::transaction(const std::function<Status(DatabaseConnection&)>& work) { return attempt(work, true); }
Status Database::run(const std::function<Status(DatabaseConnection&)>& work) { return attempt(work, false); }

// ---- Migrations ----------------------------------------------------------------------------------

int schemaVersion() { return static_cast<int>(migrations().size()); }

ErrorOr<int> migrate(Database& database, const std::function<Status(DatabaseConnection&, int before)>& afterwards) {
  int before = 0;
  Status status = database.transaction([&](DatabaseConnection& db) -> Status {
    // An import of a large state may take longer than one request's limit.
    if (auto s = db.exec("SET LOCAL statement_timeout = '120s'"); !s.ok()) return s;
    if (auto s = db.exec("SET LOCAL lock_timeout = '120s'"); !s.ok()) return s;
    if (auto s = db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")"); !s.ok()) return s;
    if (auto s = db.exec("CREATE TABLE IF NOT EXISTS mirelo_migrations (version integer PRIMARY KEY, "
                         "applied timestamptz NOT NULL DEFAULT now())");
        !s.ok())
      return s;
    auto found = db.query("SELECT coalesce(max(version), 0) FROM mirelo_migrations");
    if (!found) return found.status();
    before = static_cast<int>(found->integer(0, 0));
    for (int version = before + 1; version <= schemaVersion(); ++version) {
      if (auto s = db.exec(migrations()[static_cast<std::size_t>(version - 1)]); !s.ok())
        return Status::Error("schema " + std::to_string(version) + ": " + s.error);
      if (auto s = db.exec("INSERT INTO mirelo_migrations (version) VALUES ($1)", {{std::to_string(version)}}); !s.ok())
        return s;
    }
    return afterwards ? afterwards(db, before) : Status::Ok();
  });
  if (!status.ok()) return status;
  return before;
}

ErrorOr<std::string> databaseURL(const std::function<std::string(const char*)>& environment, const std::string& file) {
  std::string url = environment("MIRELO_DATABASE_URL");
  if (url.empty()) {
    auto values = readSettingsFile(file);
    if (!values) return values.status();
    const auto found = values->find("MIRELO_DATABASE_URL");
    if (found != values->end()) url = found->second;
  }
  if (url.empty()) return url;
  // libpq's reason would quote the text, password and all.
  char* why = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &why);
  if (why) PQfreemem(why);
  if (!parsed) return Status::Error("MIRELO_DATABASE_URL: not a PostgreSQL connection string or URI");
  PQconninfoFree(parsed);
  return url;
}

}  // namespace mirelo
