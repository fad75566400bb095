// The stop handle of one reply: a "stopped" flag and a wake-up for whatever
// the reply is waiting on (the engine start, or its HTTP exchange).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::desktop::chat {

// Any thread; `wait` blocks, so only a worker waits on it.
class StopHandle {
 public:
  // Sets the flag and wakes the reply. Harmless when repeated.
  void trigger();
  bool triggered() const { return stopped_.load(); }

  // Runs `change` under the handle's lock, then wakes a waiter: the way to
  // hand the reply a result it waits for without losing the wake-up.
  void publish(const std::function<void()>& change);

  // Blocks until `ready()` holds or the handle is triggered; true only when
  // ready and not stopped.
  bool wait(const std::function<bool()>& ready);

  // While attached, a trigger also calls `interrupt` (under the handle's
  // lock) to wake the transfer's poll.
  void attach(std::function<void()> interrupt);
  void detach();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> interrupt_;
};

using StopPtr = std::shared_ptr<StopHandle>;

}  // namespace velmora::desktop::chat
