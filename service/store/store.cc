/*
 * Serializes a state, replaces the file through atomic, then moves it into memory.
 */
#include "store.h"

#include "files.h"

namespace mirelo {

Status Store::persist(State next) {
  std::string scratch;
  if (auto status = atomic(file_, serializeState(next, scratch)); !status.ok()) return status;
  s_ = std::move(next);
  return Status::Ok();
}

}  // namespace mirelo
