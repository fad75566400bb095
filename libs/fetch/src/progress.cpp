/*
 * Turns byte counts into Progress records for a callback. emit skips records that come too soon
 * after the last one unless forced, and fills in the phase, percent and, for active phases, speed
 * and time left. Speed is measured from the point set by restart, which also lifts the throttle.
 */
#include "velmora/fetch/progress.h"

#include <cmath>
#include <limits>
#include <utility>

namespace velmora::fetch {

Reporter::Reporter(ProgressCallback callback, std::uint64_t total_bytes, Now now)
    : total(total_bytes), started(now()), callback_(std::move(callback)), now_(std::move(now)) {}

void Reporter::restart() {
  base = downloaded;
  // Speed is measured from here and from base, so bytes counted before a restart do not inflate
  // the next attempt's rate.
  started = now_();
  // With last_ empty, the first emit after a restart is never throttled.
  last_.reset();
}

void Reporter::emit(Phase phase, std::optional<FailReason> reason, bool force) {
  const auto now = now_();
  // Records less than kInterval after the previous one are dropped unless forced, so a fast
  // transfer cannot flood the callback.
  if (!force && last_ && now - *last_ < kInterval) return;
  last_ = now;

  Progress p;
  p.phase = phase;
  p.reason = std::move(reason);
  p.downloaded = downloaded;
  p.total = total;
  // A total of zero, or a count that has reached or passed the total, reads as 100 percent.
  p.percent = total > downloaded ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 100.0;

  // A paused or failed download has no speed worth showing.
  if (phase == Phase::Downloading || phase == Phase::Verifying || phase == Phase::Done) {
    const double elapsed = std::chrono::duration<double>(now - started).count();
    if (elapsed > 0 && downloaded > base) {
      const double speed = static_cast<double>(downloaded - base) / elapsed;
      if (std::isfinite(speed) && speed > 0) {
        p.speed = speed;
        if (phase == Phase::Downloading && total > downloaded) {
          // Milliseconds left: with 200000 bytes to go at 50000 bytes per second, this gives 4000.
          const double eta = std::round(static_cast<double>(total - downloaded) / speed * 1000.0);
          if (std::isfinite(eta)) {
            constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
            // A result too large for uint64 is clamped to its maximum, because the cast would
            // otherwise be undefined.
            p.eta = eta >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(eta);
          }
        }
      }
    }
  }
  if (callback_) callback_(std::move(p));
}

}  // namespace velmora::fetch
