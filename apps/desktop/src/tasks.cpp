#include "tasks.h"

#include <pthread.h>

#include <system_error>

namespace velmora::desktop {

namespace {

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

Tasks::Tasks(std::string thread_name, Starter starter)
    : thread_name_(std::move(thread_name)), starter_(starter ? std::move(starter) : Starter(start_thread)) {}

Tasks::~Tasks() {
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_.empty(); });
  }
  reap();
}

void Tasks::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

std::expected<void, std::string> Tasks::spawn(std::function<void()> task) {
  reap();
  std::lock_guard lock(mutex_);
  // The thread hands its own handle over when it ends; it cannot get there
  // before the handle is stored, since that needs this lock.
  const auto slot = running_.emplace(running_.end());
  try {
    *slot = starter_([this, slot, task = std::move(task)] {
      pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
      task();
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(*slot));
      running_.erase(slot);
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    running_.erase(slot);
    return std::unexpected("could not start a thread: " + std::string(e.what()));
  }
  return {};
}

}  // namespace velmora::desktop
