// Free space on the volume that will hold a download.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "velmora/fetch/error.h"

namespace velmora::fetch {

// Called on the download's thread only.
class VolumeSpace {
 public:
  virtual ~VolumeSpace() = default;
  // Bytes available to an unprivileged user on the volume holding path.
  virtual std::expected<std::uint64_t, IoError> available_bytes(const std::filesystem::path& path) = 0;
};

// The real file system. The path need not exist yet: its nearest existing
// ancestor decides the volume.
// Thread-safe: it keeps no state.
class SystemVolume final : public VolumeSpace {
 public:
  std::expected<std::uint64_t, IoError> available_bytes(const std::filesystem::path& path) override;
};

}  // namespace velmora::fetch
