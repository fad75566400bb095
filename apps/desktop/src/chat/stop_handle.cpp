#include "chat/stop_handle.h"


namespace velmora::desktop::chat {

void StopHandle::trigger() {
  {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
    if (multi_) curl_multi_wakeup(multi_);
  }
  wake_.notify_all();
}

void StopHandle::publish(const std::function<void()>& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  wake_.notify_all();
}

bool StopHandle::wait(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return stopped_.load() || ready(); });
  return !stopped_.load();
}

void StopHandle::attach(CURLM* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

void StopHandle::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

}  // namespace velmora::desktop::chat
