// An owned file descriptor, and writing a whole buffer to one.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

namespace velmora::contracts {

// Closes its descriptor when it goes away. Move-only: a copy would close the
// same descriptor twice, the second time perhaps one reopened by now.
// Not thread-safe: one owner at a time (it may be moved to another thread).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the present descriptor, if any, and owns `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, resuming after short writes and EINTR. On failure
// gives the errno value; `written`, when given, is raised by every byte that
// did reach the descriptor, so a caller that counts bytes stays exact.
std::expected<void, int> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

}  // namespace velmora::contracts
