#include "paths.h"

#include <cstdlib>

namespace velmora::desktop {

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / app_identifier;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local/share" / app_identifier;
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
