// The hardware probe: how much memory a model may use on this computer, and
// whether there is a graphics device the engine can run on.
//
// Two stages: `collect` gathers raw facts from the system, `probe_from` turns
// facts into a Probe without any system call (so every case can be tested
// with made-up facts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/contracts/probe.h"

namespace velmora::probe {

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
};

// Pure decision logic: the four hardware cases, ending with `with_sentence`.
contracts::Probe probe_from(const Facts& facts);

// Replaces the one-line summary of `probe`.
contracts::Probe with_sentence(contracts::Probe probe);

// Measures this computer afresh. Never fails: what cannot be read is marked
// as not read.
Facts collect_facts();
contracts::Probe collect();

}  // namespace velmora::probe
