// Child processes: one small RAII wrapper over posix_spawn, used for every outside program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "status.h"

namespace mirelo {

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  // exit status, or the signal number when Signaled

  bool success() const { return kind == Kind::Exited && code == 0; }
};

// Where one of the child's output streams goes.
enum class Output {
  Inherit,       // the service's own stream
  Discard,       // /dev/null
  Pipe,          // a pipe the parent reads through Subprocess::output()
  SameAsOutput,  // standard error only: wherever standard output goes
};

struct SpawnOptions {
  // Program path first; no search of PATH.
  std::vector<std::string> arguments;
  // The child's whole environment ("NAME=value"); empty means the service's own.
  std::vector<std::string> environment;
  // Working directory of the child; empty means the service's own.
  std::string directory;
  // Default: standard output discarded, standard error inherited; standard input is /dev/null.
  Output standardOutput = Output::Discard;
  Output standardError = Output::Inherit;
};

// A running (or finished) child in a process group of its own, so that a terminal's ctrl-c
// does not reach it and a kill takes whatever it started along. Signals and waits may come
// from different threads. The destructor kills a child that still runs and reaps it.
class Subprocess {
 public:
  // Starts the program; fails with the system's text.
  static ErrorOr<std::unique_ptr<Subprocess>> spawn(const SpawnOptions& options);

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  // Read end of the standard output pipe, or -1 when there is none or it was closed.
  int output() const { return output_; }
  void closeOutput();

  // Sends `number` to the child's process group unless the child has been reaped.
  void signal(int number);
  // Waits for the child to end and reaps it.
  ExitStatus wait();
  // Waits at most `limit`; empty when the child still runs.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);

 private:
  Subprocess(pid_t pid, int pidfd, int output) : pid_(pid), pidfd_(pidfd), output_(output) {}
  // Reaps the child once it has exited. REQUIRES: mu_ held.
  std::optional<ExitStatus> reapLocked(bool block);

  const pid_t pid_;
  const int pidfd_;  // -1 when the kernel offers none
  int output_;

  // Guards reaping against signalling, so a signal never reaches a recycled process ID.
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // GUARDED_BY(mu_); set once reaped
};

// How a program run with a time limit ended.
struct LimitedRun {
  ExitStatus status;
  bool killed = false;  // it ran past the limit and was killed
};

// Runs a program to its end with a time limit; past the limit it is killed. Fails when it could
// not start.
ErrorOr<LimitedRun> runWithLimit(const SpawnOptions& options, std::chrono::milliseconds limit);

// How runUntil bounds a program whose output it reads.
struct RunLimits {
  // Past it the program is killed with its process group.
  std::chrono::steady_clock::time_point deadline;
  // Output kept; the program may write more, which is read and dropped. Default: 64 KiB.
  std::size_t outputLimit = 64 * 1024;
  // Asked every `checkEvery` while the program runs; true kills it as the deadline does.
  // Default: never.
  std::function<bool()> cancelled;
  // How often `cancelled` is asked. Default: 50 ms.
  std::chrono::milliseconds checkEvery{50};
};

// How a program run by runUntil ended. The output is kept however it ended, since a killed
// program's last words may still say what it did.
struct BoundedRun {
  enum class End { Exited, TimedOut, Cancelled };
  End end = End::Exited;
  // How it exited; meaningful only for End::Exited.
  ExitStatus status;
  // Standard output, with standard error where it goes the same way; at most the limit.
  std::string output;
  // It wrote more than the limit.
  bool truncated = false;

  bool killed() const { return end != End::Exited; }
};

// Runs a program, reading its standard output (made a pipe whatever `options` says), until it
// ends or `limits` end it. Fails only when it could not start.
ErrorOr<BoundedRun> runUntil(SpawnOptions options, const RunLimits& limits);

// What a program run to its end left behind.
struct ToolResult {
  ExitStatus status;
  // Standard output, with standard error where it goes the same way.
  std::string output;
};

// Runs a program to its end within `limit`, reading at most `outputLimit` bytes of its standard
// output (made a pipe whatever `options` says). A non-zero exit is a result; the errors are: it
// could not start, it overran the limit (killed with its process group), or it wrote more than
// `outputLimit`.
ErrorOr<ToolResult> runToEnd(SpawnOptions options, std::chrono::milliseconds limit, std::size_t outputLimit);

}  // namespace mirelo
