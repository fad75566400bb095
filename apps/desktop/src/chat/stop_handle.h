// The stop handle of one reply: a "stopped" flag and a wake-up for whatever
// the reply is waiting on (the engine start, or its HTTP exchange).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace velmora::desktop::chat {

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

  // While attached, a trigger also interrupts the transfer's poll.
  void attach(CURLM* multi);
  void detach();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  CURLM* multi_ = nullptr;
};

using StopPtr = std::shared_ptr<StopHandle>;

}  // namespace velmora::desktop::chat
