// The persisted state and the lock that guards it.
#pragma once

#include <mutex>
#include <string>

#include "state.h"

namespace mirelo {

class Store {
 public:
  explicit Store(std::string file) : file_(std::move(file)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::mutex& mutex() { return mu_; }
  // REQUIRES: mutex() held.
  const State& state() const { return s_; }
  // Writes `next` to the state file and, only when that succeeded, makes it the state.
  // REQUIRES: mutex() held.
  Status persist(State next);
  // Makes `state` the state without writing it (the state just read at start-up).
  void adopt(State state) { s_ = std::move(state); }

 private:
  const std::string file_;
  std::mutex mu_;
  State s_;  // GUARDED_BY(mu_); replaced only by persist and adopt
};

}  // namespace mirelo
