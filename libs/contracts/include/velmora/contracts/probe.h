// What the hardware probe found: memory, disk, graphics devices and the
// memory budget a model may use. Passed natively between libraries; never
// written as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::contracts {

// How a reading came about.
enum class ReadingStatus : std::uint8_t {
  measured = 0,  // read and used
  unused = 1,    // read but not used
  unread = 2,    // could not be read
};

// One measured quantity in whole MiB, with where it came from or why it is
// missing.
struct Reading {
  std::optional<std::uint64_t> value;
  std::string source;
  ReadingStatus status = ReadingStatus::unread;

  bool operator==(const Reading&) const = default;
};

enum class GpuKind : std::uint8_t {
  nvidia = 0,
  other = 1,
  integrated = 2,
  apple = 3,
};

// One graphics device and whether the engine may use it.
struct GpuReport {
  Reading working_set;
  Reading budget;
  std::string name;
  std::optional<std::string> family;
  std::optional<std::string> reason;
  bool excluded = true;
  GpuKind kind = GpuKind::other;
  // Its place in the Vulkan loader's list of devices, where it came from
  // there.
  std::optional<std::uint32_t> vulkan_index;

  bool operator==(const GpuReport&) const = default;
};

struct Probe {
  // Memory a model may use, in MiB; absent when it cannot be worked out.
  std::optional<std::uint64_t> budget;
  Reading memory;
  Reading disk;
  std::vector<GpuReport> graphics;
  std::string sentence;
  // False only when the engine runs on a usable graphics device (and the
  // budget counts it).
  bool processor_fallback = true;

  bool operator==(const Probe&) const = default;
};

}  // namespace velmora::contracts
