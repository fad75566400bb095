#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "velmora/probe/probe.h"

namespace velmora::probe {
namespace {

using contracts::GpuKind;
using contracts::GpuReport;
using contracts::Probe;
using contracts::Reading;
using contracts::ReadingStatus;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Where the memory and disk readings come from on this platform.
#if defined(__APPLE__)
constexpr const char* kMemorySource = "sysctl hw.memsize";
constexpr const char* kDiskSource = "statfs";
#else
constexpr const char* kMemorySource = "/proc/meminfo MemTotal";
constexpr const char* kDiskSource = "statvfs";
#endif

// One GiB is always left to the system.
std::uint64_t headroom_budget(std::uint64_t available_bytes) {
  const std::uint64_t mib = available_bytes / kMiB;
  return mib < 1024 ? 0 : mib - 1024;
}

bool names_nvidia(const std::string& name) {
  std::string lower;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    lower += (u < 0x80 && std::isalpha(u)) ? static_cast<char>(std::tolower(u)) : c;
  }
  return lower.find("nvidia") != std::string::npos;
}

Reading working_set_reading(const Facts& f, ReadingStatus status) {
  return Reading{f.working_set / kMiB, "metal recommendedMaxWorkingSetSize", status};
}

GpuReport apple_report(const Facts& f) {
  GpuReport r;
  r.working_set = working_set_reading(f, ReadingStatus::measured);
  if (f.available_read) {
    r.budget = Reading{std::min(f.working_set / kMiB, headroom_budget(f.available_memory)),
                       "min(metal working set, host_statistics64 available - headroom)",
                       ReadingStatus::measured};
  } else {
    r.budget = Reading{std::nullopt, "host_statistics64 unreadable", ReadingStatus::unread};
  }
  r.name = *f.device_name;
  r.family = "apple" + std::to_string(f.family);
  r.excluded = false;
  r.kind = GpuKind::apple;
  return r;
}

// A device whose memory is not used: its working set is reported for the
// record, its budget is never read.
GpuReport excluded_report(const Facts& f, std::string budget_note, std::string reason, GpuKind kind) {
  GpuReport r;
  r.working_set = working_set_reading(f, ReadingStatus::unused);
  r.budget = Reading{std::nullopt, std::move(budget_note), ReadingStatus::unread};
  r.name = *f.device_name;
  r.reason = std::move(reason);
  r.excluded = true;
  r.kind = kind;
  return r;
}

GpuReport virtual_machine_report(const Facts& f) {
  return excluded_report(f, "not read for a device with no Apple GPU family",
                         "this graphics device has no Apple GPU family, as in a virtual machine",
                         GpuKind::apple);
}

GpuReport intel_report(const Facts& f) {
  constexpr const char* note = "not read: Intel Mac graphics are not used";
  if (f.low_power || f.unified_memory) {
    return excluded_report(f, note, "integrated graphics share system memory", GpuKind::integrated);
  }
  return excluded_report(f, note,
                         "free memory on this card cannot be read, and Intel Macs are not yet supported",
                         names_nvidia(*f.device_name) ? GpuKind::nvidia : GpuKind::other);
}

// Linux: the Vulkan devices, in the loader's order. At most one is used: the
// engine is pinned to it when it could see another, so the layer choice and
// the budget speak of the same card.
//
// The budget: a model's weights and attention cache go to the card as far
// as they fit in 90 % of its free memory, and the rest stays in system
// memory, which gives the same 60 % as without a card. So a discrete card
// adds 90 % of its free memory to the system's share. An integrated GPU's
// memory is system memory: it is counted once, as the system's share alone.
std::string vulkan_reason(const VulkanDevice& d) {
  using Type = VulkanDevice::Type;
  switch (d.type) {
    case Type::cpu: return "a software device that runs on the processor";
    case Type::virtual_gpu: return "a virtual graphics device, as in a virtual machine";
    case Type::other: return "not a graphics card the engine runs on";
    case Type::integrated:
    case Type::discrete: break;
  }
  if (!d.capable) return "the engine needs Vulkan 1.2 with 16-bit storage on this device";
  if (d.heap == 0) return "no device memory";
  return {};
}

GpuKind vulkan_kind(const VulkanDevice& d) {
  constexpr std::uint32_t kNvidia = 0x10de;
  if (d.type == VulkanDevice::Type::integrated) return GpuKind::integrated;
  return d.vendor == kNvidia ? GpuKind::nvidia : GpuKind::other;
}

void vulkan_devices(const Facts& f, Probe& p, std::optional<std::uint64_t> estimate) {
  constexpr std::array<std::uint8_t, 16> kNoUuid{};
  std::vector<std::string> reasons;
  bool discrete = false;
  for (const VulkanDevice& d : f.vulkan) {
    std::string reason = vulkan_reason(d);
    // One card behind two drivers would be counted twice.
    for (std::size_t i = 0; reason.empty() && d.uuid != kNoUuid && i < reasons.size(); ++i) {
      if (reasons[i].empty() && f.vulkan[i].uuid == d.uuid) reason = "the same card through another driver";
    }
    discrete = discrete || (reason.empty() && d.type == VulkanDevice::Type::discrete);
    reasons.push_back(std::move(reason));
  }

  const GpuReport* chosen = nullptr;
  for (std::size_t i = 0; i < f.vulkan.size(); ++i) {
    const VulkanDevice& d = f.vulkan[i];
    std::string& reason = reasons[i];
    if (reason.empty() && discrete && d.type == VulkanDevice::Type::integrated) {
      reason = "a discrete card is used instead";
    }
    GpuReport r;
    r.name = d.name;
    r.kind = vulkan_kind(d);
    r.vulkan_index = static_cast<std::uint32_t>(i);
    r.excluded = !reason.empty();
    if (r.excluded) r.reason = reason;
    r.working_set = Reading{d.heap / kMiB, "vulkan device-local heap",
                            r.excluded ? ReadingStatus::unused : ReadingStatus::measured};
    if (r.excluded) {
      r.budget = Reading{std::nullopt, "not read: the device is not used", ReadingStatus::unread};
    } else if (d.heap_budget) {
      r.budget = Reading{*d.heap_budget / kMiB, "vulkan VK_EXT_memory_budget", ReadingStatus::measured};
    } else {
      r.budget = Reading{d.heap / kMiB, "vulkan device-local heap", ReadingStatus::measured};
    }
    p.graphics.push_back(std::move(r));
  }
  // The card with the most free memory; a later one wins a tie.
  for (GpuReport& g : p.graphics) {
    if (!g.excluded && (chosen == nullptr || g.budget.value >= chosen->budget.value)) chosen = &g;
  }
  for (GpuReport& g : p.graphics) {
    if (!g.excluded && &g != chosen) {
      g.excluded = true;
      g.reason = "another card has more free memory";
      g.working_set.status = ReadingStatus::unused;
      g.budget.status = ReadingStatus::unused;
    }
  }

  p.budget = estimate;
  p.processor_fallback = chosen == nullptr;
  if (chosen != nullptr && chosen->kind != GpuKind::integrated && estimate) {
    p.budget = *estimate + chosen->budget.value.value_or(0) * 90 / 100;
  }
}

}  // namespace

Probe probe_from(const Facts& f) {
  Probe p;
  const std::uint64_t total = f.total_memory / kMiB;
  p.memory = f.memory_read ? Reading{total, kMemorySource, ReadingStatus::measured}
                           : Reading{std::nullopt, kMemorySource, ReadingStatus::unread};
  p.disk = f.disk_read ? Reading{f.disk_free / kMiB, kDiskSource, ReadingStatus::measured}
                       : Reading{std::nullopt, kDiskSource, ReadingStatus::unread};
  // 60 % of physical memory, for every machine whose graphics are not used.
  std::optional<std::uint64_t> estimate;
  if (f.memory_read) estimate = total * 60 / 100;

  if (!f.device_name && !f.vulkan.empty()) {
    vulkan_devices(f, p, estimate);
  } else if (!f.device_name) {
    p.budget = estimate;
    p.processor_fallback = true;
  } else if (f.arm64 && f.family_known) {
    p.graphics.push_back(apple_report(f));
    p.budget = p.graphics.back().budget.value;
    p.processor_fallback = false;
  } else if (f.arm64) {
    p.graphics.push_back(virtual_machine_report(f));
    p.budget = estimate;
    p.processor_fallback = true;
  } else {
    p.graphics.push_back(intel_report(f));
    p.budget = estimate;
    p.processor_fallback = true;
  }
  return with_sentence(std::move(p));
}

Probe with_sentence(Probe p) {
  bool usable_device = false;
  for (const GpuReport& g : p.graphics) usable_device = usable_device || !g.excluded;
  if (!p.budget && p.memory.status == ReadingStatus::unread &&
      p.disk.status == ReadingStatus::unread && p.graphics.empty()) {
    p.sentence = "This computer has not been checked, so nothing is assumed.";
  } else if (usable_device) {
    p.sentence = "A graphics card is available.";
  } else {
    p.sentence =
        "No graphics card we can use. Velmora will run on the processor instead. "
        "Replies are slower, but everything works.";
  }
  return p;
}

}  // namespace velmora::probe
