// The persisted state and the lock that guards it. Where the state lives is the keeping's: the
// state file of this machine (the default) or a database that several backend nodes share.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state.h"

namespace mirelo {

// Where the state is kept. Called only under the Store's lock, one call at a time.
class StateKeeping {
 public:
  virtual ~StateKeeping() = default;
  // The state as kept now.
  virtual ErrorOr<State> load() = 0;
  // The kept state when someone else changed it since this keeping last loaded or committed;
  // none when what it gave last is still the latest.
  virtual ErrorOr<std::optional<State>> refresh() = 0;
  // Replaces `base`, the state this keeping gave last, by `next`: all of it or nothing.
  // Conflict when someone else changed the state meanwhile.
  virtual Status commit(const State& base, const State& next) = 0;
};

// state.json in the data folder, written whole at every commit; this process is its only writer.
class FileStateKeeping : public StateKeeping {
 public:
  explicit FileStateKeeping(std::string file) : file_(std::move(file)) {}
  ErrorOr<State> load() override;
  ErrorOr<std::optional<State>> refresh() override { return std::optional<State>(); }
  Status commit(const State& base, const State& next) override;

 private:
  const std::string file_;
};

class Store {
 public:
  // The lock of the state. Taking it brings the state up to date with its keeping, so whoever
  // holds it reads the latest (or learns from available() that it cannot).
  class Mutex {
   public:
    explicit Mutex(Store& store) : store_(store) {}
    void lock() {
      mu_.lock();
      store_.refresh();
    }
    void unlock() { mu_.unlock(); }

   private:
    Store& store_;
    std::mutex mu_;
  };

  explicit Store(std::string file) : Store(std::make_unique<FileStateKeeping>(std::move(file))) {}
  explicit Store(std::unique_ptr<StateKeeping> keeping) : keeping_(std::move(keeping)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Mutex& mutex() { return mu_; }
  // REQUIRES: mutex() held.
  const State& state() const { return s_; }
  // Ok when state() is the latest; else why not (the keeping cannot be reached), and state()
  // is what was known before.
  // REQUIRES: mutex() held.
  const Status& available() const { return available_; }
  // Keeps `next` and, only when that succeeded, makes it the state.
  // REQUIRES: mutex() held.
  Status persist(State next);
  // Makes `state` the state without keeping it (the state just read at start-up).
  void adopt(State state) { s_ = std::move(state); }
  // Replaces the keeping (the database chosen at start-up) and takes its state; before the first
  // request.
  Status keepIn(std::unique_ptr<StateKeeping> keeping);

 private:
  void refresh();

  std::unique_ptr<StateKeeping> keeping_;
  Mutex mu_{*this};
  State s_;  // GUARDED_BY(mu_); replaced only by persist, refresh, adopt and keepIn
  Status available_;  // GUARDED_BY(mu_)
};

}  // namespace mirelo
