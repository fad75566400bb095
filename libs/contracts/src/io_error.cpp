#include "velmora/contracts/io_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::contracts {

IoError io_error(std::errc kind, std::string message) {
  return IoError{std::make_error_code(kind), std::move(message)};
}

IoError errno_error(int err) {
  if (err == EAGAIN)
    return io_error(std::errc::timed_out, "timed out (os error " + std::to_string(err) + ")");
  return IoError{std::error_code(err, std::generic_category()),
                 std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace velmora::contracts
