/*
 * Runs the engine's child-process supervision against real processes: `/bin/sh` scripts and a test
 * double program. Each launch spawns the command and starts pumps that copy its stdout and stderr
 * into `llama-server.log` in a temporary folder. The tests then poll for the exit or the file,
 * release the launch and compare what was logged. They cover exit-status text, process groups,
 * spawn errors, working folder, environment filtering, terminate escalation and pump behaviour.
 */
#include "velmora/engine/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "engine_double.h"
#include "velmora/engine/live.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::process_alive;
using testing::read_file;
using testing::TempDir;

// Runs the script with `sh -c` and adds no environment entries.
Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}}; }

SharedLogPtr open_log(const TempDir& dir) {
  // Opens a log of 1 << 20 bytes (1 MiB) with a count argument of 3, then wraps it in a shared
  // pointer so it can be handed to the pumps.
  auto log = RotatingLog::open(dir.path(), 1 << 20, 3);
  return std::make_shared<SharedLog>(std::move(*log));
}

// A launch with both pumps running into the log in `dir`.
std::unique_ptr<Live> launch(const Command& command, const TempDir& dir) {
  auto child = SupervisedChild::spawn(command);
  EXPECT_TRUE(child) << child.error().message;
  // The descriptors are taken from the child so the pumps can read them.
  const int out = child->take_stdout(), err = child->take_stderr();
  return std::make_unique<Live>(std::move(*child), Pumps::start(out, err, open_log(dir)));
}

TEST(ExitStatus, Text) {
  // These are raw wait statuses. The exit code sits in the second byte (3 << 8 is exit 3), a
  // signal number in the low bits, and 0x80 marks a core dump.
  EXPECT_EQ(ExitStatus{3 << 8}.text(), "exit status: 3");
  EXPECT_EQ(ExitStatus{0}.text(), "exit status: 0");
  EXPECT_EQ(ExitStatus{SIGKILL}.text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus{SIGABRT | 0x80}.text(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(SupervisedChild, SpawnsInItsOwnGroupWithNullInput) {
  TempDir dir;
  // `cat` ends at once because its input is the null device.
  auto live = launch(shell("cat; echo pgid=$(ps -o pgid= $$ | tr -d ' ') pid=$$"), dir);
  const pid_t pid = live->child().pid();
  EXPECT_EQ(live->child().pgid(), pid);
  ASSERT_TRUE(eventually([&] {
    auto s = live->child().poll_exit();
    // Succeeds only when polling raised no error and an exit status was returned.
    return s && *s;
  }));
  live.reset();
  EXPECT_EQ(read_file(dir.path() / "llama-server.log"),
            "pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid) + "\n");
}

TEST(SupervisedChild, MissingProgramOrFolderIsTheSystemError) {
  auto child = SupervisedChild::spawn(Command{"/nonexistent/llama-server", {}, {}});
  ASSERT_FALSE(child);
  // A missing program is reported as the system's no-such-file code.
  EXPECT_EQ(child.error().code, std::errc::no_such_file_or_directory);
  // The fourth `Command` field is the working folder; a missing one gives the same code.
  auto elsewhere = SupervisedChild::spawn(Command{"/bin/sh", {"-c", "true"}, {}, "/nonexistent/Frameworks"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, std::errc::no_such_file_or_directory);
}

TEST(SupervisedChild, StartsInTheFolderItIsGiven) {
  TempDir dir, work;
  auto live = launch(Command{"/bin/sh", {"-c", "pwd"}, {}, work.path()}, dir);
  ASSERT_TRUE(eventually([&] {
    auto s = live->child().poll_exit();
    return s && *s;
  }));
  live.reset();
  EXPECT_EQ(read_file(dir.path() / "llama-server.log"), work.path().string() + "\n");
}

TEST(SupervisedChild, InheritsTheEnvironmentButTheUnsetPrefixes) {
  TempDir dir;
  ::setenv("VELMORA_TEST_DROPPED", "inherited", 1);
  ::setenv("VELMORA_KEPT", "inherited", 1);
  // `${VAR-unset}` prints "unset" when VAR is absent. The expected "unset given inherited" means
  // the prefix removed the inherited variable, the given one was still added despite the same
  // prefix, and other variables were passed through.
  Command command = shell("echo ${VELMORA_TEST_DROPPED-unset} ${VELMORA_TEST_SET-unset} $VELMORA_KEPT");
  command.env = {{"VELMORA_TEST_SET", "given"}};
  command.unset_prefixes = {"VELMORA_TEST_"};
  auto live = launch(command, dir);
  ::unsetenv("VELMORA_TEST_DROPPED");
  ::unsetenv("VELMORA_KEPT");
  ASSERT_TRUE(eventually([&] {
    auto s = live->child().poll_exit();
    return s && *s;
  }));
  live.reset();
  EXPECT_EQ(read_file(dir.path() / "llama-server.log"), "unset given inherited\n");
}

TEST(SupervisedChild, TerminateEscalatesToKillAfterTheGrace) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    std::string status;
  };
  // The cases cover dying from SIGTERM, a trap that exits 7, and an ignored TERM that needs
  // SIGKILL after the grace period. Backgrounding the sleep and waiting lets the trap run at once
  // instead of after the sleep ends.
  const Case cases[] = {
      {": >\"$1\"; exec sleep 30", 1s, "signal: 15 (SIGTERM)"},
      {"trap 'exit 7' TERM; : >\"$1\"; sleep 30 & wait", 1s, "exit status: 7"},
      {"trap '' TERM; : >\"$1\"; sleep 30", 100ms, "signal: 9 (SIGKILL)"},
      {"trap '' TERM; : >\"$1\"; sleep 30", 0ms, "signal: 9 (SIGKILL)"},  // polled once, then killed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const auto ready = dir.path() / "ready";
    // The shell creates `ready` once its trap is in place, so the signal never comes first.
    auto child = SupervisedChild::spawn(Command{"/bin/sh", {"-c", c.script, "sh", ready.string()}, {}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 30s));
    auto status = child->terminate(c.grace);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->text(), c.status);
    EXPECT_TRUE(child->reaped());

    // A second terminate on a reaped child fails instead of signalling.
    auto again = child->terminate(c.grace);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "child already reaped");
  }
}

TEST(SupervisedChild, GroupKillTakesTheGrandchildToo) {
  TempDir dir;
  const auto pidfile = dir.path() / "grandchild";
  // The double writes a grandchild's pid to the file named by DOUBLE_GRANDCHILD.
  auto command = Command{testing::double_program(), {"--port", "0"}, {{"DOUBLE_GRANDCHILD", pidfile.string()}}};
  auto child = SupervisedChild::spawn(command);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
  const int grandchild = std::stoi(read_file(pidfile));
  auto status = child->terminate(1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");  // exited within the grace
  // The signal went to the whole group, so the grandchild also dies.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST(Pumps, CopyLargeWritesInOrderAndSurviveAClosedStdout) {
  TempDir burst_dir;
  auto burst = launch(Command{testing::double_program(), {"--port", "0"}, {{"DOUBLE_BURST", "10000"}}}, burst_dir);
  std::string expected;
  // Letters cycle a..z, so index 26 is 'a' again.
  for (int i = 0; i < 10000; ++i) expected += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(eventually([&] { return read_file(burst_dir.path() / "llama-server.log").ends_with(expected); }));
  burst.reset();

  TempDir closed_dir;
  auto closed = launch(Command{testing::double_program(), {"--port", "0"}, {{"DOUBLE_CLOSE_STDOUT", "1"}}}, closed_dir);
  auto lines = [&] {
    const std::string log = read_file(closed_dir.path() / "llama-server.log");
    std::size_t n = 0;
    // Searching from at + 1 counts every occurrence.
    for (auto at = log.find("stderr-after-close"); at != std::string::npos; at = log.find("stderr-after-close", at + 1)) ++n;
    return n;
  };
  // Three or more lines show the stderr pump kept copying after stdout was closed.
  EXPECT_TRUE(eventually([&] { return lines() >= 3; }));
  const auto pid = closed->child().pid();
  closed.reset();
  EXPECT_FALSE(process_alive(pid));
}

TEST(Live, ReleasingAnExitedChildDoesNotWaitForAGrace) {
  TempDir dir;
  auto live = launch(shell("echo bye"), dir);
  ASSERT_TRUE(eventually([&] {
    auto s = live->child().poll_exit();
    return s && *s;
  }));
  const auto start = std::chrono::steady_clock::now();
  // The 120s grace must not be spent waiting on a child that has already exited; the check below
  // allows under 60s.
  live->stop(120s);
  live.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the grace
  EXPECT_EQ(read_file(dir.path() / "llama-server.log"), "bye\n");
}

TEST(WaitTimeout, ReportsRunningThenTheExit) {
  auto child = SupervisedChild::spawn(shell("sleep 0.2; exit 4"));
  ASSERT_TRUE(child);
  // With a zero timeout and a child still sleeping, the call succeeds but reports no exit.
  auto early = wait_timeout(*child, 0ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto late = wait_timeout(*child, 5s);
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->text(), "exit status: 4");
  EXPECT_FALSE(child->reaped());  // a seen exit keeps the handle until released
}

}  // namespace
}  // namespace velmora::engine
