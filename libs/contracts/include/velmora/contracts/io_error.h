// The I/O error the native libraries share: what kind of failure it was (an
// errno value in the generic category, so a caller can ask for ENOSPC or a
// time-out) and the text shown for it.
#pragma once

#include <string>
#include <system_error>

namespace velmora::contracts {

struct IoError {
  std::error_code code;
  std::string message;

  bool operator==(const IoError&) const = default;
};

// An I/O error of the given kind with our own message.
IoError io_error(std::errc kind, std::string message);

// The error for an errno value: the system's own text and the number. EAGAIN
// is what a socket time-out looks like, so it becomes a time-out.
IoError errno_error(int err);

}  // namespace velmora::contracts
