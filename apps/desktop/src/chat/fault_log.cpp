#include "chat/fault_log.h"

#include <string>
#include <utility>

#include "velmora/engine/log_line.h"
#include "velmora/engine/supervisor_config.h"

namespace velmora::desktop::chat {

void log_fault(std::string_view step, std::string_view what) {
  try {
    // Opened for the one line: faults are rare, and the file is appended
    // to, so a line written beside a running supervisor's lands whole.
    const engine::SupervisorConfig defaults;
    auto log = engine::RotatingLog::open(engine::default_log_dir(), defaults.log_max_bytes, defaults.log_keep);
    if (!log) return;
    engine::SharedLog shared(std::move(*log));
    engine::log_line(shared, "velmora: " + std::string(step) + " failed: " + std::string(what));
  } catch (...) {
    // Out of memory for the line: nothing more can be said.
  }
}

void log_current_exception(std::string_view step) {
  try {
    throw;
  } catch (const std::exception& e) {
    log_fault(step, e.what());
  } catch (...) {
    log_fault(step, "an exception of unknown type");
  }
}

}  // namespace velmora::desktop::chat
