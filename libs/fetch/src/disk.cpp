/*
 * Finds the free space a non-root writer can use on the volume that would hold a destination path.
 * It walks the path (or "." when empty) up to its nearest existing ancestor. It asks statvfs about
 * that ancestor and multiplies available blocks by the block unit, capping the result at the
 * uint64 maximum.
 */
#include "velmora/fetch/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace velmora::fetch {
namespace {

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// A path holding a NUL byte cannot be asked about: the system would see a
// shorter one.
bool present(const std::filesystem::path& p) {
  struct stat st {};
  return !has_nul(p) && ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::uint64_t, IoError> SystemVolume::available_bytes(const std::filesystem::path& path) {
  std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
  // For "dl/new/model.bin" where only "dl" exists, the loop tries the file, then "dl/new", and
  // stops at "dl".
  while (!present(p)) {
    // The folder may not exist yet; the nearest existing ancestor decides.
    std::filesystem::path parent = p.parent_path();
    // No parent is left: a relative path such as "x" falls back to the working folder, while an
    // absolute one ends with not found.
    if (parent.empty() || parent == p) {
      if (p.is_relative() && present(".")) {
        p = ".";
        break;
      }
      return std::unexpected(io_error(std::errc::no_such_file_or_directory, "destination volume was not found"));
    }
    p = parent;
  }
  if (auto at = p.native().find('\0'); at != std::string::npos)
    return std::unexpected(io_error(std::errc::invalid_argument,
                                    "destination path contains a NUL byte: nul byte found in provided data at position: " +
                                        std::to_string(at)));
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::unexpected(errno_error(errno));
  // f_bavail counts blocks of f_frsize; f_bsize is used only when the system reports a zero
  // fragment size.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t blocks = vfs.f_bavail;
  // For example, a unit of 4096 allows at most max/4096 blocks before the product would wrap.
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * unit;
}

}  // namespace velmora::fetch
