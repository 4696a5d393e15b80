// The shell's action tables: every bridge action is one line {name, thread, check, run}, and one
// dispatcher walks a table for a message. A new action is one line and its two functions.
#pragma once

#include <boost/json.hpp>

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "reply.h"
#include "status.h"

namespace mirelo::desktop {

// A bridge message as an action sees it: the page's object and the path of the page that sent it.
struct Message {
  const boost::json::object& fields;
  std::string_view path;
};

// Where an action runs. Main: on the main thread, at once. Worker: on a thread of its own (tools
// and downloads that block, side by side). Queue: on the one serial queue, one request at a time
// in arrival order (face analysis).
enum class Thread { Main, Worker, Queue };

// A reply that comes later through the handler it is given: after a dialog, or the operator's
// answer. Runs on the main thread.
using Later = std::function<void(ReplyHandler)>;
// What running an action gives: its reply now, or the way to it.
using Outcome = std::variant<Reply, Later>;

// One line of an action table. Build it with `action` below, which keeps the request typed.
struct Action {
  std::string name;
  Thread thread = Thread::Main;
  // Checks the message's fields, in the order their errors are answered; gives the request, or
  // the error text the page gets at once. Always on the main thread.
  std::function<ErrorOr<std::any>(const Message&)> check;
  // Runs the checked request on `thread`. Worker and Queue lines give a Reply, never a Later. A
  // thrown exception becomes the error reply with its text.
  std::function<Outcome(std::any&)> run;
};

// The request of an action that reads no fields.
struct NoFields {};
inline ErrorOr<NoFields> noFields(const Message&) { return NoFields{}; }

namespace internal {
template <class T>
struct RequestOf;
template <class T>
struct RequestOf<ErrorOr<T>> {
  using type = T;
};
}  // namespace internal

// A table line from a check `(const Message&) → ErrorOr<Request>` and a run `(Request&) → Reply or
// Outcome`.
template <class Check, class Run>
Action action(std::string name, Thread thread, Check check, Run run) {
  using Request = typename internal::RequestOf<std::invoke_result_t<Check&, const Message&>>::type;
  return Action{std::move(name), thread,
                [check = std::move(check)](const Message& message) -> ErrorOr<std::any> {
                  auto request = check(message);
                  if (!request) return request.status();
                  return std::any(std::move(*request));
                },
                [run = std::move(run)](std::any& request) -> Outcome {
                  return Outcome(run(*std::any_cast<Request>(&request)));
                }};
}

// Runs the Worker and Queue lines off the main thread. Abstract so the bridge's own table, which
// has only Main lines, needs no threads.
class Workers {
 public:
  virtual ~Workers() = default;
  // Runs `work` on `thread` and hands its reply to `reply` on the main thread.
  virtual void offMain(Thread thread, std::function<Reply()> work, ReplyHandler reply) = 0;
};

class ActionTable {
 public:
  explicit ActionTable(std::vector<Action> actions) : actions_(std::move(actions)) {}

  const std::vector<Action>& actions() const { return actions_; }
  // The first line named `name`, or null.
  const Action* find(std::string_view name) const;

  // Dispatches `message` to the line named by its text field "action". Returns false when there
  // is no such line (nothing is answered then); true when a line took it, and then `reply` is
  // called exactly once: at once with the check's error, or with the run's reply. `workers` runs
  // the Worker and Queue lines; REQUIRES: not null when the table has such lines.
  bool dispatch(const Message& message, ReplyHandler reply, Workers* workers = nullptr) const;

 private:
  std::vector<Action> actions_;
};

}  // namespace mirelo::desktop
