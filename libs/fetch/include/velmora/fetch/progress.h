// Progress records of a download and the reporter that throttles them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "velmora/fetch/error.h"

namespace velmora::fetch {

enum class Phase : std::uint8_t { Downloading = 0, Paused = 1, Verifying = 2, Done = 3, Failed = 4 };

struct Progress {
  std::optional<double> speed;         // bytes per second over the current attempt
  std::optional<std::uint64_t> eta;    // milliseconds to go
  std::optional<FailReason> reason;    // on Failed, and on an interruption reported as Paused
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0;
  Phase phase = Phase::Downloading;
};

using ProgressCallback = std::function<void(Progress)>;

// Turns the job's byte counters into Progress records: at most one every
// 200 ms unless forced (phase changes are always forced).
// Not thread-safe: the download's thread emits, and the callback runs on it.
class Reporter {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the time comes from; tests pass their own so throttling and speed
  // are checked without waiting on the wall clock.
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{200};

  Reporter(ProgressCallback callback, std::uint64_t total, Now now = &Clock::now);

  void emit(Phase phase, std::optional<FailReason> reason, bool force);
  // Starts a new attempt: speed counts only bytes received from here on.
  void restart();

  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t base = 0;
  Clock::time_point started;

 private:
  ProgressCallback callback_;
  Now now_;
  std::optional<Clock::time_point> last_;
};

}  // namespace velmora::fetch
