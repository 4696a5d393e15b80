// Test support: a throw-away PostgreSQL 15 cluster in a temporary folder on a free loopback port,
// made with initdb and run as a child of the test, stopped by its own pid. initdb refuses root,
// so as root the cluster belongs to the postgres user and runs as it (setpriv keeps the pid the
// server's own). Trust authentication on loopback, no fsync: for tests only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/testkit.h"

namespace mirelo::testkit {

class PostgresServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  PostgresServer() : port_(freePort()) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    if (::geteuid() == 0) {
      const int owned = run({"/usr/bin/chown", "postgres:postgres", dir_.path()}, dir_ / "chown.log");
      if (owned != 0) throw std::runtime_error("chown: " + readText(dir_ / "chown.log"));
    }
    const int made = run(asServer({std::string(kBin) + "/initdb", "-D", data(), "-A", "trust", "-U", "mirelo",
                                   "--no-sync", "-E", "UTF8", "--no-locale"}),
                         dir_ / "initdb.log");
    if (made != 0) throw std::runtime_error("initdb: " + readText(dir_ / "initdb.log"));
    start();
  }
  ~PostgresServer() { stop(); }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // A URL of the cluster's own database; `database` another one made with createDatabase.
  std::string url(const std::string& database = "postgres") const {
    return "postgresql://mirelo@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  std::string log() const { return readText(dir_ / "postgres.log"); }

  // A new empty database.
  void createDatabase(const std::string& name) {
    if (psql("CREATE DATABASE " + name) != 0) throw std::runtime_error("createdb: " + readText(dir_ / "psql.log"));
  }
  // Runs SQL with psql; its exit status. The output goes to psqlOutput().
  int psql(const std::string& sql, const std::string& database = "postgres") {
    return run({std::string(kBin) + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url(database),
                "-c", sql},
               dir_ / "psql.log");
  }
  std::string psqlOutput() const { return readText(dir_ / "psql.log"); }

  // Starts the server on the same folder and port; returns once it accepts connections.
  void start() {
    if (server_) return;
    server_ = std::make_unique<Program>(ProgramOptions{
        .command = asServer({std::string(kBin) + "/postgres", "-D", data(), "-p", std::to_string(port_), "-k",
                             dir_.path(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                             "full_page_writes=off", "-c", "max_connections=60"}),
        .log = (dir_ / "postgres.log").string()});
    const bool ready = eventually(
        [&] {
          if (server_->exited()) return true;
          return run({"/usr/bin/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port_)},
                     dir_ / "ready.log") == 0;
        },
        30s);
    if (!ready || server_->exited()) {
      server_.reset();
      throw std::runtime_error("postgres did not start: " + log());
    }
  }
  // Fast shutdown: the server's connections are cut, its data kept.
  void stop() {
    if (!server_) return;
    server_->signal(SIGINT);
    (void)server_->waitExit(30s);
    server_.reset();
  }

 private:
  std::string data() const { return (dir_ / "data").string(); }
  static std::vector<std::string> asServer(std::vector<std::string> command) {
    if (::geteuid() != 0) return command;
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--"});
    return command;
  }

  TempDir dir_{"mirelo-pg-"};
  const int port_;
  std::unique_ptr<Program> server_;
};

}  // namespace mirelo::testkit
