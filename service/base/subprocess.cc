/*
 * Starts programs with posix_spawn, each in its own process group, and waits for, signals and
 * reaps them. An unset status_ means the child has not been reaped and its ID is still its own;
 * mu_ keeps that check and the kill or reap that follows together. The long waits in wait and
 * waitFor therefore happen without the lock and without reaping. On top of this, runWithLimit
 * bounds the time only, runUntil also collects output, and runToEnd turns an overrun of either
 * bound into an error.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace mirelo {

namespace {

// The result points into `texts`, which must outlive it unchanged. The closing null is how
// posix_spawn finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus fromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

// Scope guards for the spawn attributes, so every early return releases them.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

ErrorOr<std::unique_ptr<Subprocess>> Subprocess::spawn(const SpawnOptions& options) {
  if (options.arguments.empty()) return Status::Error("start: no program");
  const std::string& program = options.arguments.front();
  // Close-on-exec keeps the pipe out of children that other threads start meanwhile; a stray copy
  // of the write end would hold back end of file. The copy dup2 makes in the child does not carry
  // the flag.
  int pipeEnds[2] = {-1, -1};
  if (options.standardOutput == Output::Pipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
    return Status::Error(std::string("pipe: ") + std::strerror(errno));

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  switch (options.standardOutput) {
    case Output::Discard:
      posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Pipe:
      posix_spawn_file_actions_adddup2(&actions.value, pipeEnds[1], 1);
      break;
    case Output::Inherit:
    case Output::SameAsOutput:
      break;
  }
  // File actions run in the child in the order they are added, so this has to follow standard
  // output's: SameAsOutput copies whatever descriptor 1 is by then.
  switch (options.standardError) {
    case Output::Discard:
      posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::SameAsOutput:
      posix_spawn_file_actions_adddup2(&actions.value, 1, 2);
      break;
    case Output::Pipe:  // not offered for standard error; treated as inherited
    case Output::Inherit:
      break;
  }
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions.value, options.directory.c_str());
  // Descriptors that some library opened without close-on-exec stay with the service.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

  // The service blocks SIGTERM and SIGINT in every thread and ignores SIGPIPE; a child would
  // inherit both, and then could not be interrupted.
  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  // Group 0 makes the child's own ID its group ID, which is what lets kill(-pid_) reach the whole
  // group.
  posix_spawnattr_setpgroup(&attributes.value, 0);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = pointers(options.arguments);
  std::vector<char*> envp;
  if (!options.environment.empty()) envp = pointers(options.environment);
  pid_t pid = 0;
  const int result = posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(),
                                 options.environment.empty() ? environ : envp.data());
  // The parent must drop its write end, or reading the pipe would never come to end of file.
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  if (result != 0) {
    if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
    return Status::Error("start " + program + ": " + std::strerror(result));
  }
  // Called directly: this C library's header declares it without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<Subprocess>(new Subprocess(pid, pidfd, pipeEnds[0]));
}

Subprocess::~Subprocess() {
  {
    std::lock_guard lock(mu_);
    // A child that has exited but was not reaped still holds its ID, so the kill cannot hit a
    // stranger.
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      reapLocked(true);
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  closeOutput();
}

// Leaves -1 behind, which ends runUntil's reading loop and keeps the destructor from closing
// twice. mu_ does not guard output_, so this belongs to the thread that reads.
void Subprocess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

void Subprocess::signal(int number) {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(-pid_, number);
}

std::optional<ExitStatus> Subprocess::reapLocked(bool block) {
  // A child can be reaped only once; later callers get the stored status.
  if (status_) return status_;
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (got == pid_) {
      status_ = fromWaitStatus(raw);
      return status_;
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Someone else reaped it (SIGCHLD ignored); all that is known is that it is gone.
    status_ = ExitStatus{ExitStatus::Kind::Exited, 255};
    return status_;
  }
}

ExitStatus Subprocess::wait() {
  // Wait for the exit without reaping, so that signal() can still tell a live ID from a
  // recycled one while this thread sleeps without the lock.
  if (pidfd_ >= 0) {
    pollfd entry{pidfd_, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    // WNOWAIT leaves the child to be reaped below, under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mu_);
  return *reapLocked(true);
}

std::optional<ExitStatus> Subprocess::waitFor(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Tried before the time is looked at, so even a limit of zero reports a child that has
      // already ended.
      if (auto status = reapLocked(false)) return status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd entry{pidfd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left));
    } else {
      // Without a pidfd the child is looked at every 10 ms: with 25 ms left, the sleeps are 10, 10
      // and 5.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

ErrorOr<LimitedRun> runWithLimit(const SpawnOptions& options, std::chrono::milliseconds limit) {
  auto process = Subprocess::spawn(options);
  if (!process) return process.status();
  if (auto status = (*process)->waitFor(limit)) return LimitedRun{*status, false};
  (*process)->signal(SIGKILL);
  // The child may end by itself just before the signal, so `killed` can come with an ordinary exit
  // status.
  return LimitedRun{(*process)->wait(), true};
}

ErrorOr<BoundedRun> runUntil(SpawnOptions options, const RunLimits& limits) {
  using Clock = std::chrono::steady_clock;
  options.standardOutput = Output::Pipe;
  auto spawned = Subprocess::spawn(options);
  if (!spawned) return spawned.status();
  Subprocess& process = **spawned;
  BoundedRun run;
  // Besides answering, records the reason in run.end; a cancellation goes before a deadline passed
  // at the same moment.
  const auto due = [&] {
    if (limits.cancelled && limits.cancelled()) run.end = BoundedRun::End::Cancelled;
    else if (Clock::now() >= limits.deadline) run.end = BoundedRun::End::TimedOut;
    return run.killed();
  };
  // How long one wait may last: to the deadline, or to the next look at `cancelled`.
  const auto slice = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
    if (limits.cancelled) left = std::min(left, limits.checkEvery);
    // The extra millisecond makes up for the rounding down: 0.4 ms left becomes 0, then 1, so the
    // wait does not spin just short of the deadline.
    return std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1);
  };
  char buffer[16 * 1024];
  const auto keep = [&](std::size_t got) {
    // With a limit of 100 and 90 bytes kept, a read of 30 adds 10 and sets truncated; reaching
    // exactly 100 does not.
    const std::size_t room = limits.outputLimit - std::min(run.output.size(), limits.outputLimit);
    run.output.append(buffer, std::min(got, room));
    if (got > room) run.truncated = true;
  };
  // Reading goes on past the output limit, since a full pipe would block the child.
  while (process.output() >= 0 && !due()) {
    pollfd entry{process.output(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(slice().count())) <= 0) continue;
    const ssize_t got = ::read(process.output(), buffer, sizeof buffer);
    if (got > 0) {
      keep(static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      process.closeOutput();
    }
  }
  // A program may close its output and run on, so its exit is awaited separately under the same
  // limits.
  while (!run.killed()) {
    if (auto status = process.waitFor(slice())) {
      run.status = *status;
      return run;
    }
    due();
  }
  process.signal(SIGKILL);
  // What it wrote before it was killed is kept.
  for (pollfd entry{process.output(), POLLIN, 0}; process.output() >= 0 && ::poll(&entry, 1, 0) > 0;) {
    // The poll has just reported the pipe ready, so this read does not block.
    const ssize_t got = ::read(process.output(), buffer, sizeof buffer);
    if (got <= 0) break;
    keep(static_cast<std::size_t>(got));
  }
  run.status = process.wait();
  return run;
}

ErrorOr<ToolResult> runToEnd(SpawnOptions options, std::chrono::milliseconds limit, std::size_t outputLimit) {
  // Copied before `options` is moved away, for the messages below; spawn refuses an empty list.
  const std::string program = options.arguments.empty() ? std::string() : options.arguments.front();
  auto run = runUntil(std::move(options),
                      {.deadline = std::chrono::steady_clock::now() + limit, .outputLimit = outputLimit});
  if (!run) return run.status();
  if (run->killed())
    return Status::Unavailable(program + ": no end after " + std::to_string(limit.count()) + " ms; killed");
  if (run->truncated)
    return Status::Error(program + ": more than " + std::to_string(outputLimit) + " bytes of output");
  return ToolResult{run->status, std::move(run->output)};
}

}  // namespace mirelo
