#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "velmora/probe/probe.h"

namespace velmora::probe {
namespace {

using contracts::GpuKind;
using contracts::ReadingStatus;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

const std::string kChecked = "This computer has not been checked, so nothing is assumed.";
const std::string kGraphics = "A graphics card is available.";
const std::string kProcessor =
    "No graphics card we can use. Velmora will run on the processor instead. "
    "Replies are slower, but everything works.";

Facts apple(std::uint64_t working_set_mib, std::optional<std::uint64_t> available) {
  Facts f;
  f.memory_read = true;
  f.total_memory = 32 * GiB;
  f.available_read = available.has_value();
  f.available_memory = available.value_or(0);
  f.device_name = "Apple M2";
  f.family_known = true;
  f.family = 9;
  f.working_set = working_set_mib * MiB;
  f.unified_memory = true;
  f.arm64 = true;
  return f;
}

Facts intel(std::string name, bool unified = false, bool low_power = false) {
  Facts f;
  f.memory_read = true;
  f.total_memory = 16 * GiB;
  f.device_name = std::move(name);
  f.working_set = 4 * GiB;
  f.unified_memory = unified;
  f.low_power = low_power;
  return f;
}

struct Device {
  GpuKind kind;
  bool excluded;
  std::optional<std::string> family;
};

struct Case {
  const char* label;
  Facts facts;
  std::optional<std::uint64_t> budget;
  std::optional<Device> device;
  bool processor_fallback;
  std::string sentence;
};

TEST(ProbeFrom, HardwareCases) {
  Facts vm = apple(8192, 20000 * MiB);
  vm.family_known = false;
  Facts nothing;
  Facts disk_only;
  disk_only.disk_read = true;
  disk_only.disk_free = 50 * GiB;
  Facts processor_only;  // what a Linux machine reports
  processor_only.memory_read = true;
  processor_only.total_memory = 16 * GiB;
  Facts intel_unread = intel("Intel UHD Graphics 630");
  intel_unread.memory_read = false;

  const Case cases[] = {
      {"apple silicon, under a GiB free: zero, not absent", apple(10922, 921 * MiB), 0,
       Device{GpuKind::apple, false, "apple9"}, false, kGraphics},
      {"apple silicon, working set is the limit", apple(10922, 30000 * MiB), 10922,
       Device{GpuKind::apple, false, "apple9"}, false, kGraphics},
      {"apple silicon, free memory less a GiB is the limit", apple(10922, 8000 * MiB), 6976,
       Device{GpuKind::apple, false, "apple9"}, false, kGraphics},
      {"apple silicon, free memory unreadable", apple(10922, std::nullopt), std::nullopt,
       Device{GpuKind::apple, false, "apple9"}, false, kGraphics},
      {"virtual machine without a gpu family", vm, 32768 * 60 / 100,
       Device{GpuKind::apple, true, std::nullopt}, true, kProcessor},
      {"16 GiB intel mac", intel("AMD Radeon Pro 5500M"), 9830,
       Device{GpuKind::other, true, std::nullopt}, true, kProcessor},
      {"nvidia in any letter case", intel("GeForce nViDiA GT 750M"), 9830,
       Device{GpuKind::nvidia, true, std::nullopt}, true, kProcessor},
      {"unified memory wins over an nvidia name", intel("NVIDIA thing", true), 9830,
       Device{GpuKind::integrated, true, std::nullopt}, true, kProcessor},
      {"low power is integrated", intel("Intel Iris", false, true), 9830,
       Device{GpuKind::integrated, true, std::nullopt}, true, kProcessor},
      {"intel mac, memory unreadable", intel_unread, std::nullopt,
       Device{GpuKind::other, true, std::nullopt}, true, kProcessor},
      {"no device: 60 percent of memory", processor_only, 9830, std::nullopt, true, kProcessor},
      {"nothing readable", nothing, std::nullopt, std::nullopt, true, kChecked},
      {"only the disk readable", disk_only, std::nullopt, std::nullopt, true, kProcessor},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const contracts::Probe p = probe_from(c.facts);
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_EQ(p.processor_fallback, c.processor_fallback);
    EXPECT_EQ(p.sentence, c.sentence);
    EXPECT_TRUE(p.extra.empty());
    EXPECT_EQ(p.memory.status,
              c.facts.memory_read ? ReadingStatus::measured : ReadingStatus::unread);
    EXPECT_EQ(p.memory.value.has_value(), c.facts.memory_read);
    EXPECT_EQ(p.disk.value.has_value(), c.facts.disk_read);
    if (!c.device) {
      EXPECT_TRUE(p.graphics.empty());
      continue;
    }
    ASSERT_EQ(p.graphics.size(), 1u);
    const contracts::GpuReport& g = p.graphics[0];
    EXPECT_EQ(g.kind, c.device->kind);
    EXPECT_EQ(g.excluded, c.device->excluded);
    EXPECT_EQ(g.family, c.device->family);
    EXPECT_EQ(g.reason.has_value(), g.excluded);
    EXPECT_EQ(g.name, *c.facts.device_name);
    EXPECT_EQ(g.working_set.value, c.facts.working_set / MiB);
    EXPECT_EQ(g.working_set.status, g.excluded ? ReadingStatus::unused : ReadingStatus::measured);
    if (g.excluded) {
      EXPECT_EQ(g.budget.status, ReadingStatus::unread);
    }
  }
}

TEST(ProbeFrom, SentenceFollowsTheFinalRecord) {
  contracts::Probe p = probe_from(apple(10922, 30000 * MiB));
  p.graphics[0].excluded = true;
  EXPECT_EQ(with_sentence(p).sentence, kProcessor);
  p.graphics.clear();
  p.budget.reset();
  p.memory = {};
  p.disk = {};
  EXPECT_EQ(with_sentence(p).sentence, kChecked);
}

// The real machine: no graphics device, budget 60 % of MemTotal.
TEST(Collect, UsesMemTotalAndNoGraphicsDevice) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");

  const contracts::Probe p = collect();
  EXPECT_TRUE(p.graphics.empty());
  EXPECT_EQ(p.memory.value, kib * 1024 / MiB);
  EXPECT_EQ(p.budget, kib * 1024 / MiB * 60 / 100);
  EXPECT_TRUE(p.disk.value.has_value());
  EXPECT_EQ(p.sentence, kProcessor);
}

}  // namespace
}  // namespace velmora::probe
