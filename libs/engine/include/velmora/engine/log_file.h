// The engine log: raw bytes appended to "llama-server.log", a new file
// started once the active one reaches its byte limit, a fixed number of older
// files kept as "llama-server.log.1" (newest) up to ".keep" (oldest).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "velmora/contracts/unique_fd.h"
#include "velmora/engine/io_error.h"

namespace velmora::engine {

inline constexpr std::string_view kLogFileName = "llama-server.log";

// Not thread-safe: writers share it as a SharedLog and hold its mutex for one
// whole write_all, so a chunk or a line is only ever split by a file boundary.
// Not thread-safe: threads share it through SharedLog.
class RotatingLog {
 public:
  static std::expected<RotatingLog, IoError> open(std::filesystem::path dir,
                                                  std::uint64_t max_bytes,
                                                  std::uint64_t keep);

  RotatingLog(RotatingLog&&) noexcept = default;
  RotatingLog& operator=(RotatingLog&&) noexcept = default;

  // Unbuffered: every chunk reaches the file before this returns.
  std::expected<void, IoError> write_all(std::string_view bytes);

  std::filesystem::path active_path() const { return dir_ / kLogFileName; }
  std::uint64_t written() const { return written_; }

 private:
  RotatingLog(std::filesystem::path dir, std::uint64_t max_bytes, std::uint64_t keep, int fd,
              std::uint64_t written);
  std::expected<void, IoError> rotate();
  std::filesystem::path rotated_path(std::uint64_t n) const;

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  std::uint64_t keep_;
  std::uint64_t written_;
  contracts::UniqueFd fd_;  // empty only after a failed reopen
};

// Thread-safe as long as every use of `log` holds `mutex`.
struct SharedLog {
  explicit SharedLog(RotatingLog opened) : log(std::move(opened)) {}

  std::mutex mutex;
  RotatingLog log;
};

using SharedLogPtr = std::shared_ptr<SharedLog>;

}  // namespace velmora::engine
