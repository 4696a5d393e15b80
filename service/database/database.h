// PostgreSQL through libpq: a pool of connections to one database, every query bounded in time,
// transactions as one call, and the schema's versioned migrations. The connection string holds a
// password: it is never logged, and no error text repeats it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

struct pg_conn;
struct pg_result;

namespace mirelo {

// What a booth is told while the database cannot be reached.
inline constexpr std::string_view kDatabaseDown = "后台数据库暂不可用，请稍后重试";

// One answer: rows of text values (or of raw bytes for a binary query), NULL as absent.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);
  ~Rows();
  Rows(Rows&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int size() const;
  bool null(int row, int column) const;
  std::string_view text(int row, int column) const;
  std::int64_t integer(int row, int column) const;

 private:
  pg_result* result_ = nullptr;
};

// A parameter: text, or bytes sent as they are (for bytea).
struct Param {
  std::string_view value;
  bool binary = false;
  bool null = false;
};

// One connection, in use by one caller at a time.
class DatabaseConnection {
 public:
  explicit DatabaseConnection(pg_conn* conn) : conn_(conn) {}
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Runs one statement. `binary` asks for the values in binary form (bytea as raw bytes).
  ErrorOr<Rows> query(std::string_view sql, const std::vector<Param>& params = {}, bool binary = false);
  Status exec(std::string_view sql, const std::vector<Param>& params = {});
  // Whether the connection still works; a broken one is not put back in the pool.
  bool broken() const;

 private:
  pg_conn* conn_;
};

struct DatabaseOptions {
  // libpq's connection string or URI.
  std::string url;
  // Each within the booth's own 25 s, so that a booth hears the 503 before it gives up.
  std::chrono::seconds connectTimeout{3};
  std::chrono::milliseconds statementTimeout{5000};
  // After a failed connection, callers get the failure at once for this long instead of each
  // waiting out its own attempt.
  std::chrono::milliseconds retryAfter{500};
  std::size_t idleConnections = 8;
};

class Database {
 public:
  explicit Database(DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `work` on one connection inside one transaction: committed when it returns Ok, rolled
  // back otherwise. A connection that broke while idle (the server restarted) is replaced and the
  // work run once more, as nothing of it can have reached the server. Unavailable with
  // kDatabaseDown when the database cannot be reached; the cause goes to the log.
  Status transaction(const std::function<Status(DatabaseConnection&)>& work);
  // The same without a transaction, for a single read.
  Status run(const std::function<Status(DatabaseConnection&)>& work);

 private:
  ErrorOr<std::unique_ptr<DatabaseConnection>> connect();
  std::unique_ptr<DatabaseConnection> idle();
  void giveBack(std::unique_ptr<DatabaseConnection> connection);
  Status attempt(const std::function<Status(DatabaseConnection&)>& work, bool inTransaction);
  // Logs why and answers kDatabaseDown, and the next callers too for a moment.
  Status down(const Status& cause);

  // `text` without the connection's password.
  std::string redacted(std::string text) const;

  const DatabaseOptions options_;
  std::string password_;
  std::mutex mu_;
  std::vector<std::unique_ptr<DatabaseConnection>> idle_;                 // GUARDED_BY(mu_)
  std::optional<std::chrono::steady_clock::time_point> downUntil_;  // GUARDED_BY(mu_)
};

// Brings the schema to the newest version, each step once, under an advisory lock so that nodes
// starting at once wait for each other; then runs `afterwards` (the one-time import) under the
// same lock. Gives the version found before.
ErrorOr<int> migrate(Database& database, const std::function<Status(DatabaseConnection&, int before)>& afterwards = {});
// The newest schema version.
int schemaVersion();

// The database URL: MIRELO_DATABASE_URL from `environment`, else from `file` (database.conf)
// when it exists, held to the same rule as the photo store's file (root's, 0600). Empty when
// none is set: the state stays in files.
ErrorOr<std::string> databaseURL(const std::function<std::string(const char*)>& environment, const std::string& file);

}  // namespace mirelo
