// The worker threads that run task commands. Every task starts at once on
// a thread of its own (an idle one is reused, otherwise one is added), so a
// task that blocks for an hour never delays another, and the GTK main
// thread never runs one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  // Lets queued and running tasks finish, then joins every thread. The
  // application does not wait here at exit (a download may still run); it
  // ends the process after the exit hook instead.
  ~Tasks();

  void spawn(std::function<void()> task);

 private:
  void work();

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::desktop
