// The resumable, verified download of one file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/fetch/control.h"
#include "velmora/fetch/disk.h"
#include "velmora/fetch/error.h"
#include "velmora/fetch/hash.h"
#include "velmora/fetch/http.h"
#include "velmora/fetch/progress.h"

namespace velmora::fetch {

struct Request {
  std::string url;
  std::filesystem::path dest;
  Digest sha256{};
  std::uint64_t bytes = 0;

  // Checks the URL, then the digest text; touches neither network nor disk.
  static std::expected<Request, Error> make(std::string_view url, std::filesystem::path dest,
                                            std::string_view sha256, std::uint64_t bytes);

  // Bytes of a partial file this request may resume from (0: nothing to
  // trust). Equal to bytes means complete, only needing verification.
  std::expected<std::uint64_t, IoError> resumable_bytes() const;
};

// Blocks until the verified file is in place or the download ends with an
// error; every ending except a few early refusals is also reported through
// on_progress.
std::expected<void, Error> download(const Request& request, Control control, VolumeSpace& volume,
                                    ProgressCallback on_progress, const Settings& settings);

}  // namespace velmora::fetch
