// The worker threads that run task commands. Every task starts at once on
// a thread of its own, so a task that blocks for an hour never delays
// another, and the GTK main thread never runs one. A thread ends with its
// task: a burst of calls leaves no idle threads behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::desktop {

class Tasks {
 public:
  explicit Tasks(std::string thread_name);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Lets running tasks finish, then joins every thread. The application
  // does not wait here at exit (a download may still run); it ends the
  // process after the exit hook instead.
  ~Tasks();

  void spawn(std::function<void()> task);

 private:
  // Joins the threads whose tasks have ended; their bodies are over, so
  // this does not wait.
  void reap();

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace velmora::desktop
