#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

VulkanDevice vulkan(std::string name, VulkanDevice::Type type, std::uint32_t vendor, std::uint64_t heap_mib,
                    std::optional<std::uint64_t> budget_mib, std::uint8_t uuid) {
  VulkanDevice d;
  d.name = std::move(name);
  d.type = type;
  d.vendor = vendor;
  d.uuid[0] = uuid;
  d.capable = true;
  d.heap = heap_mib * MiB;
  if (budget_mib) d.heap_budget = *budget_mib * MiB;
  return d;
}

using Type = VulkanDevice::Type;
const VulkanDevice kLavapipe = vulkan("llvmpipe (LLVM 15.0.6, 256 bits)", Type::cpu, 0x10005, 16384, 15000, 1);
const VulkanDevice kNvidia8 = vulkan("NVIDIA GeForce RTX 4060", Type::discrete, 0x10de, 8188, 7800, 2);
const VulkanDevice kAmd4 = vulkan("AMD Radeon RX 6500 XT (RADV NAVI24)", Type::discrete, 0x1002, 4096, std::nullopt, 3);
const VulkanDevice kIntel = vulkan("Intel(R) UHD Graphics 770 (ADL-S GT1)", Type::integrated, 0x8086, 15800, 11000, 4);

struct Card {
  bool excluded;
  GpuKind kind;
  std::optional<std::uint64_t> budget;  // MiB, of a used card
};

struct VulkanCase {
  const char* label;
  std::vector<VulkanDevice> devices;
  std::optional<std::uint64_t> budget;
  std::vector<Card> cards;
  std::string device;  // the used card's name, or empty
};

// 16 GiB of memory everywhere: 9830 MiB without a card.
TEST(ProbeFrom, VulkanMachines) {
  VulkanDevice twin = kAmd4;
  twin.name = "AMD Radeon RX 6500 XT (AMDVLK)";
  VulkanDevice old_card = kAmd4;
  old_card.capable = false;
  VulkanDevice virtual_gpu = vulkan("Virtio-GPU Venus", Type::virtual_gpu, 0x1af4, 4096, 4000, 5);
  VulkanDevice no_budget_read = kNvidia8;
  no_budget_read.heap_budget.reset();

  const VulkanCase cases[] = {
      {"lavapipe only: the processor, as without a card", {kLavapipe}, 9830,
       {{true, GpuKind::other, std::nullopt}}, ""},
      {"8 GB nvidia: 90 % of its free memory on top", {kNvidia8}, 9830 + 7020,
       {{false, GpuKind::nvidia, 7800}}, kNvidia8.name},
      {"no memory budget: the device-local heap", {no_budget_read}, 9830 + 7369,
       {{false, GpuKind::nvidia, 8188}}, kNvidia8.name},
      {"4 GB amd", {kAmd4}, 9830 + 3686, {{false, GpuKind::other, 4096}}, kAmd4.name},
      {"integrated intel: shared memory counts once", {kIntel}, 9830,
       {{false, GpuKind::integrated, 11000}}, kIntel.name},
      {"two cards: the one with more free memory", {kLavapipe, kNvidia8, kAmd4}, 9830 + 7020,
       {{true, GpuKind::other, std::nullopt}, {false, GpuKind::nvidia, 7800}, {true, GpuKind::other, 4096}},
       kNvidia8.name},
      {"a discrete card wins over integrated graphics", {kIntel, kAmd4}, 9830 + 3686,
       {{true, GpuKind::integrated, std::nullopt}, {false, GpuKind::other, 4096}}, kAmd4.name},
      {"one card through two drivers is one card", {kAmd4, twin}, 9830 + 3686,
       {{false, GpuKind::other, 4096}, {true, GpuKind::other, std::nullopt}}, kAmd4.name},
      {"virtual and too old devices are not used", {virtual_gpu, old_card}, 9830,
       {{true, GpuKind::other, std::nullopt}, {true, GpuKind::other, std::nullopt}}, ""},
  };

  for (const VulkanCase& c : cases) {
    SCOPED_TRACE(c.label);
    Facts f;
    f.memory_read = true;
    f.total_memory = 16 * GiB;
    f.vulkan = c.devices;
    const contracts::Probe p = probe_from(f);
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_EQ(p.processor_fallback, c.device.empty());
    EXPECT_EQ(p.sentence, c.device.empty() ? kProcessor : kGraphics);
    ASSERT_EQ(p.graphics.size(), c.cards.size());
    std::string used;
    for (std::size_t i = 0; i < c.cards.size(); ++i) {
      const contracts::GpuReport& g = p.graphics[i];
      EXPECT_EQ(g.name, c.devices[i].name);
      EXPECT_EQ(g.vulkan_index, i);
      EXPECT_EQ(g.excluded, c.cards[i].excluded) << g.name;
      EXPECT_EQ(g.reason.has_value(), g.excluded);
      EXPECT_EQ(g.kind, c.cards[i].kind) << g.name;
      EXPECT_EQ(g.working_set.value, c.devices[i].heap / MiB);
      if (!g.excluded) {
        used = g.name;
        EXPECT_EQ(g.budget.value, c.cards[i].budget);
        EXPECT_EQ(g.budget.status, ReadingStatus::measured);
      } else {
        EXPECT_NE(g.budget.status, ReadingStatus::measured);
      }
    }
    EXPECT_EQ(used, c.device);
  }

  Facts unread;
  unread.vulkan = {kNvidia8};
  EXPECT_EQ(probe_from(unread).budget, std::nullopt) << "without system memory nothing is assumed";
  Facts software;
  software.vulkan = {kLavapipe};
  EXPECT_EQ(probe_from(software).graphics[0].reason, "a software device that runs on the processor");
}

// The real machine has no graphics card (at most a software device, which is
// listed and not used): budget 60 % of MemTotal.
TEST(Collect, UsesMemTotalAndNoGraphicsCard) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");

  const contracts::Probe p = collect();
  for (const contracts::GpuReport& g : p.graphics) {
    EXPECT_TRUE(g.excluded) << g.name;
    EXPECT_TRUE(g.reason.has_value()) << g.name;
  }
  // With Mesa's software driver installed it is found, and left alone.
  if (std::filesystem::exists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")) {
    bool software = false;
    for (const contracts::GpuReport& g : p.graphics) {
      software = software || g.reason == "a software device that runs on the processor";
    }
    EXPECT_TRUE(software);
  }
  EXPECT_EQ(p.memory.value, kib * 1024 / MiB);
  EXPECT_EQ(p.budget, kib * 1024 / MiB * 60 / 100);
  EXPECT_TRUE(p.disk.value.has_value());
  EXPECT_EQ(p.sentence, kProcessor);
}

}  // namespace
}  // namespace velmora::probe
