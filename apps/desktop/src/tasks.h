// The worker threads that run task commands. Every task starts at once on
// a thread of its own, so a task that blocks for an hour never delays
// another, and the GTK main thread never runs one. A thread ends with its
// task: a burst of calls leaves no idle threads behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::desktop {

// Any thread may spawn; the destructor must not run on one of its own tasks.
class Tasks {
 public:
  // Makes the thread that runs one task. The application's starts a
  // std::thread; a test may put one here that fails as the system would.
  using Starter = std::function<std::thread(std::function<void()>)>;

  explicit Tasks(std::string thread_name, Starter starter = {});
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Lets running tasks finish, then joins every thread. The application
  // does not wait here at exit (a download may still run); it ends the
  // process after the exit hook instead.
  ~Tasks();

  // Starts `task` on a thread of its own. Fails without running it when no
  // thread can be made (the system's limit on threads or memory), with a
  // text that says why: the caller still owes its caller an answer.
  [[nodiscard]] std::expected<void, std::string> spawn(std::function<void()> task);

 private:
  // Joins the threads whose tasks have ended; their bodies are over, so
  // this does not wait.
  void reap();

  const std::string thread_name_;
  const Starter starter_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace velmora::desktop
