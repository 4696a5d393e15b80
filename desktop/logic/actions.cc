#include "actions.h"

#include <exception>

namespace mirelo::desktop {

namespace {

// Exceptions stop here: the page gets their text, the loop or the worker goes on.
Outcome runGuarded(const std::function<Outcome(std::any&)>& run, std::any& request) {
  try {
    return run(request);
  } catch (const std::exception& error) {
    return Reply::failure(error.what());
  }
}

}  // namespace

const Action* ActionTable::find(std::string_view name) const {
  for (const auto& line : actions_)
    if (line.name == name) return &line;
  return nullptr;
}

bool ActionTable::dispatch(const Message& message, ReplyHandler reply, Workers* workers) const {
  const auto* field = message.fields.if_contains("action");
  const auto* name = field ? field->if_string() : nullptr;
  const Action* line = name ? find(*name) : nullptr;
  if (!line) return false;

  auto request = line->check(message);
  if (!request) {
    reply(Reply::failure(request.error()));
    return true;
  }
  if (line->thread == Thread::Main) {
    Outcome outcome = runGuarded(line->run, *request);
    if (auto* now = std::get_if<Reply>(&outcome)) {
      reply(std::move(*now));
    } else {
      std::get<Later>(outcome)(std::move(reply));
    }
    return true;
  }
  // The work holds its own copy of the run, so it outlives nothing it needs.
  workers->offMain(
      line->thread,
      [run = line->run, request = std::move(*request)]() mutable {
        Outcome outcome = runGuarded(run, request);
        if (auto* now = std::get_if<Reply>(&outcome)) return std::move(*now);
        return Reply::failure("off the main thread an action must reply at once");
      },
      std::move(reply));
  return true;
}

}  // namespace mirelo::desktop
