#include <cstdlib>
#include <string>

#include "velmora/engine/supervisor.h"

namespace velmora::engine {

void log_line(SharedLog& log, std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(log.mutex);
  (void)log.log.write_all(line);
}

std::filesystem::path default_log_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && std::filesystem::path(state).is_absolute()) {
    return std::filesystem::path(state) / "velmora" / "logs";
  }
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path();
  return base / ".local" / "state" / "velmora" / "logs";
}

}  // namespace velmora::engine
