// The handle through which another thread pauses, resumes or cancels a
// running download. Copies share one state; cancelled is final.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "velmora/fetch/error.h"

namespace velmora::fetch {

// Thread-safe: copies share one state; any thread may pause, resume or cancel.
class Control {
 public:
  Control();

  void pause();
  void resume();
  void cancel();
  bool is_cancelled() const;
  bool is_paused() const;

  // Blocks while paused. Cancelled (when it stops waiting) is an error.
  std::expected<void, Error> wait_while_paused() const;

 private:
  enum State : std::uint8_t { kRunning = 0, kPaused = 1, kCancelled = 2 };
  struct Block {
    mutable std::mutex mutex;  // guards no data; pairs with the condition variable
    std::condition_variable changed;
    std::atomic<std::uint8_t> state{kRunning};
  };
  void transition(std::uint8_t from, std::uint8_t to, bool unconditional);

  std::shared_ptr<Block> block_;
};

}  // namespace velmora::fetch
