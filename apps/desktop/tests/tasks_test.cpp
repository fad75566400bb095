#include "tasks.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') ++n;
  }
  if (d) ::closedir(d);
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A thousand tasks that all run at once need a thousand threads; once they
// have ended, none of those threads may stay behind.
TEST(Tasks, ThreadsEndWithTheirTasks) {
  const std::size_t before = threads_of_this_process();
  constexpr int kTasks = 1000;
  std::mutex mutex;
  std::condition_variable go;
  bool open = false;
  std::atomic<int> started{0}, finished{0};
  {
    Tasks tasks("test-task");
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(tasks.spawn([&] {
        ++started;
        std::unique_lock lock(mutex);
        go.wait(lock, [&] { return open; });
        ++finished;
      }));
    }
    ASSERT_TRUE(eventually([&] { return started == kTasks; }));
    EXPECT_GE(threads_of_this_process(), before + kTasks);  // each ran on a thread of its own
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    go.notify_all();
    ASSERT_TRUE(eventually([&] { return finished == kTasks; }));
    EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= before + 2; }))
        << threads_of_this_process() - before << " threads left";

    // A later task still runs, and its thread goes the same way.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(tasks.spawn([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= before + 1; }));
  }
  EXPECT_LE(threads_of_this_process(), before);
}

TEST(Tasks, DestructionWaitsForRunningTasks) {
  std::atomic<bool> done{false};
  {
    Tasks tasks("test-task");
    ASSERT_TRUE(tasks.spawn([&] {
      std::this_thread::sleep_for(200ms);
      done = true;
    }));
  }
  EXPECT_TRUE(done);
}

// Where the system refuses a thread, the task does not run, the call says
// why instead of throwing, and the next spawn works as before.
TEST(Tasks, AThreadThatCannotStartIsAFailureNotACrash) {
  bool refuse = true;
  Tasks tasks("test-task", [&](std::function<void()> body) {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  bool ran = false;
  const auto refused = tasks.spawn([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not start a thread: ")) << refused.error();
  refuse = false;
  std::atomic<bool> later{false};
  ASSERT_TRUE(tasks.spawn([&] { later = true; }));
  EXPECT_TRUE(eventually([&] { return later.load(); }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::desktop
