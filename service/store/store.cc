#include "store.h"

#include "files.h"

namespace mirelo {

ErrorOr<State> FileStateKeeping::load() { return readStateFile(file_); }

Status FileStateKeeping::commit(const State&, const State& next) {
  std::string scratch;
  return atomic(file_, serializeState(next, scratch));
}

void Store::refresh() {
  auto latest = keeping_->refresh();
  if (!latest) {
    available_ = latest.status();
    return;
  }
  available_ = Status::Ok();
  if (*latest) {
    s_ = std::move(**latest);
    if (!s_.Events) s_.Events.emplace();
  }
}

Status Store::persist(State next) {
  // A state not known to be the latest is no base for a change.
  if (!available_.ok()) return available_;
  if (auto status = keeping_->commit(s_, next); !status.ok()) {
    // What changed meanwhile is read now, so that the next try starts from it.
    if (status.code == StatusCode::Conflict) refresh();
    return status;
  }
  s_ = std::move(next);
  return Status::Ok();
}

Status Store::keepIn(std::unique_ptr<StateKeeping> keeping) {
  auto state = keeping->load();
  if (!state) return state.status();
  keeping_ = std::move(keeping);
  s_ = std::move(*state);
  if (!s_.Events) s_.Events.emplace();
  available_ = Status::Ok();
  return Status::Ok();
}

}  // namespace mirelo
