// Linux facts: memory from /proc/meminfo, free disk from statvfs on HOME, the
// processor from uname, graphics cards from Vulkan.
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// A driver that hangs while it loads must not hold up the setup screen:
// past this the machine counts as having no card, and the listing is left
// to finish on its own thread.
constexpr auto kVulkanWait = std::chrono::seconds(5);

std::vector<VulkanDevice> vulkan_within_limit() {
  auto result = std::make_shared<std::promise<std::vector<VulkanDevice>>>();
  auto devices = result->get_future();
  try {
    std::thread([result] {
      try {
        result->set_value(collect_vulkan());
      } catch (...) {
        result->set_value({});
      }
    }).detach();
  } catch (...) {
    return {};
  }
  if (devices.wait_for(kVulkanWait) != std::future_status::ready) return {};
  return devices.get();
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
  f.vulkan = vulkan_within_limit();
  return f;
}

contracts::Probe collect() { return probe_from(collect_facts()); }

}  // namespace velmora::probe
