/*
 * Runs real /bin/sh children through runToEnd and runUntil and checks exit status, captured output
 * and error text. In the table, the row that times out writes its background helper's pid to a
 * file, which is read after the loop to check that the helper died too. The second test cancels a
 * run once its shell has created a flag file.
 */
#include "subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// Whether a process is gone: reaped, or dead and waiting for its new parent to reap it.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists; a zombie still does, so its
  // state is read next.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  // The state is the third field, after the pid and the name. If the process vanished meanwhile,
  // the state stays empty and the polling caller asks again.
  stat >> skip >> skip >> state;
  return state == "Z" || state == "X";
}

TEST(RunToEnd, ResultsAndErrors) {
  testkit::TempDir folder;
  const std::string pidFile = folder.path() + "/helper.pid";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::size_t outputLimit;
    std::chrono::milliseconds limit;
    // Empty for a result.
    std::string error;
    int code = 0;
    std::string output = {};
  } cases[] = {
      {"exits 0 with output", {"/bin/sh", "-c", "echo hello; echo there >&2"}, 64, 10s, "", 0, "hello\nthere\n"},
      {"exits non-zero", {"/bin/sh", "-c", "printf partial; exit 3"}, 64, 10s, "", 3, "partial"},
      {"output exactly at the limit", {"/bin/sh", "-c", "printf 12345678"}, 8, 10s, "", 0, "12345678"},
      {"output over the limit", {"/bin/sh", "-c", "printf 123456789"}, 8, 10s, "/bin/sh: more than 8 bytes of output"},
      // The helper it starts shares its process group and goes with it.
      {"over the time limit",
       {"/bin/sh", "-c", "/bin/sleep 30 & echo $! > " + pidFile + "; wait"},
       64,
       1s,
       "/bin/sh: no end after 1000 ms; killed"},
      {"program missing", {folder.path() + "/none"}, 64, 10s, "start " + folder.path() + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto result = runToEnd({.arguments = c.arguments, .standardError = Output::SameAsOutput}, c.limit, c.outputLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->status.kind, ExitStatus::Kind::Exited) << c.name;
      EXPECT_EQ(result->status.code, c.code) << c.name;
      EXPECT_EQ(result->output, c.output) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  const std::string helper = testkit::readText(pidFile);
  ASSERT_FALSE(helper.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(helper));
  // Five seconds is far less than the helper's 30 s sleep, so its natural end cannot pass for a
  // kill.
  EXPECT_TRUE(testkit::eventually([&] { return gone(pid); }, 5s)) << "the helper still runs";
}

TEST(RunUntil, KeepsWhatAProgramItEndedHadWritten) {
  testkit::TempDir folder;
  const std::string flag = folder.path() + "/written";
  // The flag appears only after the echo, so cancelling on it finds all 8 bytes of "started" and
  // its newline written; the limit of 4 keeps "star" and marks the output truncated.
  const auto run = runUntil({.arguments = {"/bin/sh", "-c", "echo started; : > " + flag + "; exec /bin/sleep 30"}},
                            {.deadline = std::chrono::steady_clock::now() + 30s,
                             .outputLimit = 4,
                             .cancelled = [&] { return std::filesystem::exists(flag); },
                             .checkEvery = 10ms});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->end, BoundedRun::End::Cancelled);
  EXPECT_EQ(run->status.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(run->output, "star");
  EXPECT_TRUE(run->truncated);
}

}  // namespace
}  // namespace mirelo
