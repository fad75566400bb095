// Linux facts: memory from /proc/meminfo, free disk from statvfs on HOME, the
// processor from uname. There is no graphics device the engine can use here
// (it runs on the processor), so none is reported.
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "velmora/probe/probe.h"

namespace velmora::probe {
namespace {

// A "Name:   1234 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    std::string unit;
    if (!(fields >> value)) return std::nullopt;
    fields >> unit;
    if (unit.empty()) return value;
    if (unit == "kB") return value * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Facts collect_facts() {
  Facts f;
  struct utsname names {};
  if (uname(&names) == 0) {
    const std::string machine = names.machine;
    f.arm64 = machine == "aarch64" || machine == "arm64";
  }

  std::ifstream meminfo("/proc/meminfo");
  std::stringstream text;
  text << meminfo.rdbuf();
  if (auto total = meminfo_bytes(text.str(), "MemTotal")) {
    f.memory_read = true;
    f.total_memory = *total;
  }
  if (auto available = meminfo_bytes(text.str(), "MemAvailable")) {
    f.available_read = true;
    f.available_memory = *available;
  }

  // getenv gives a NUL-terminated text, so it cannot hold a NUL byte.
  const char* home = std::getenv("HOME");
  struct statvfs volume {};
  if (home != nullptr && *home != '\0' && statvfs(home, &volume) == 0) {
    f.disk_read = true;
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    f.disk_free = static_cast<std::uint64_t>(volume.f_bavail) * unit;
  }
  return f;
}

contracts::Probe collect() { return probe_from(collect_facts()); }

}  // namespace velmora::probe
