// The hardware probe: how much memory a model may use on this computer, and
// whether there is a graphics device the engine can run on.
//
// Two stages: `collect` gathers raw facts from the system, `probe_from` turns
// facts into a Probe without any system call (so every case can be tested
// with made-up facts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/contracts/probe.h"

namespace velmora::probe {

// One Vulkan physical device as the driver describes it, sizes in bytes.
struct VulkanDevice {
  // The driver's own classes, numbered as Vulkan numbers them.
  enum class Type : std::uint8_t { other = 0, integrated = 1, discrete = 2, virtual_gpu = 3, cpu = 4 };

  std::string name;
  Type type = Type::other;
  std::uint32_t vendor = 0;  // PCI vendor id
  std::array<std::uint8_t, 16> uuid{};  // one card seen by two drivers shares it
  // The engine needs Vulkan 1.2 and 16-bit storage buffers.
  bool capable = false;
  std::uint64_t heap = 0;  // the largest device-local heap
  // What this process may still allocate there (VK_EXT_memory_budget);
  // absent where the driver does not tell.
  std::optional<std::uint64_t> heap_budget;
};

// Raw hardware facts, sizes in bytes.
struct Facts {
  bool memory_read = false;
  std::uint64_t total_memory = 0;
  bool available_read = false;
  std::uint64_t available_memory = 0;  // free plus reclaimable
  bool disk_read = false;
  std::uint64_t disk_free = 0;         // available to the user on HOME's volume
  std::optional<std::string> device_name;  // absent: no graphics device
  bool family_known = false;
  std::uint32_t family = 0;
  std::uint64_t working_set = 0;
  bool unified_memory = false;
  bool low_power = false;
  bool arm64 = false;
  // Vulkan devices in the loader's order (Linux); empty without libvulkan,
  // a driver or a device.
  std::vector<VulkanDevice> vulkan;
};

// Pure decision logic: the four hardware cases, ending with `with_sentence`.
contracts::Probe probe_from(const Facts& facts);

// Replaces the one-line summary of `probe`.
contracts::Probe with_sentence(contracts::Probe probe);

// The Vulkan devices of this computer: libvulkan is opened at run time, so
// Velmora starts where it is missing. Takes up to a few hundred
// milliseconds (the drivers load): call it on a worker.
std::vector<VulkanDevice> collect_vulkan();

// Measures this computer afresh. Never fails: what cannot be read is marked
// as not read.
Facts collect_facts();
contracts::Probe collect();

}  // namespace velmora::probe
