#include "velmora/fetch/control.h"

namespace velmora::fetch {

Control::Control() : block_(std::make_shared<Block>()) {}

// The change happens under the lock, so a waiter cannot miss it between
// checking the state and starting to wait.
void Control::transition(std::uint8_t from, std::uint8_t to, bool unconditional) {
  std::lock_guard lock(block_->mutex);
  if (unconditional) {
    block_->state.store(to, std::memory_order_seq_cst);
  } else {
    block_->state.compare_exchange_strong(from, to, std::memory_order_seq_cst);
  }
  block_->changed.notify_all();
}

void Control::pause() { transition(kRunning, kPaused, false); }
void Control::resume() { transition(kPaused, kRunning, false); }
void Control::cancel() { transition(kRunning, kCancelled, true); }

bool Control::is_cancelled() const { return block_->state.load(std::memory_order_acquire) == kCancelled; }
bool Control::is_paused() const { return block_->state.load(std::memory_order_acquire) == kPaused; }

std::expected<void, Error> Control::wait_while_paused() const {
  std::unique_lock lock(block_->mutex);
  block_->changed.wait(lock, [&] { return block_->state.load(std::memory_order_acquire) != kPaused; });
  lock.unlock();
  if (is_cancelled()) return std::unexpected(Error{Cancelled{}});
  return {};
}

}  // namespace velmora::fetch
