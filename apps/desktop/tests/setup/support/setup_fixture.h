// Shared pieces of the setup tests: a fresh data folder per test, a volume
// with a chosen amount of free space, and probes with a chosen budget.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "setup/folders.h"
#include "setup/machine.h"
#include "setup/support/bundle.h"
#include "velmora/fetch/disk.h"
#include "velmora/probe/probe.h"

namespace velmora::desktop::testing {

inline std::filesystem::path make_temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "velmora-setup-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_all(const std::filesystem::path& file, const std::string& data) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Reports exactly `free` bytes, whatever the path.
class FixedVolume final : public fetch::VolumeSpace {
 public:
  explicit FixedVolume(std::uint64_t free) : free(free) {}
  std::expected<std::uint64_t, fetch::IoError> available_bytes(const std::filesystem::path&) override {
    return free;
  }
  std::uint64_t free;
};

// A probe whose budget is exactly `budget` MiB (absent: cannot be worked
// out), through a usable graphics device named "Test GPU".
inline contracts::Probe probe_with_budget(std::optional<std::uint64_t> budget) {
  probe::Facts f;
  if (!budget) return probe::probe_from(f);
  f.memory_read = f.available_read = true;
  f.total_memory = f.available_memory = (*budget + 4096) * 1024 * 1024;
  f.device_name = "Test GPU";
  f.arm64 = f.family_known = true;
  f.family = 9;
  f.working_set = *budget * 1024 * 1024;
  return probe::probe_from(f);
}

// Each test: its own data folder and a freshly written engine bundle.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = make_temp_dir();
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    Bundle::install({{"libggml.so", 20000}, {"libllama.so", 30000}});
    models_ = *setup::directory();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

  const std::filesystem::path& models() const { return models_; }

  std::filesystem::path data_;
  std::filesystem::path models_;
};

}  // namespace velmora::desktop::testing
