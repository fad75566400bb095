// The error record shared by the native libraries: what kind of failure it
// was, for a caller to act on, and a lower-case message without a final full
// stop, for people and logs.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::contracts {

enum class ErrorKind : std::uint8_t {
  // The operation failed for a reason outside the program (a missing file, a
  // server that would not start): the message says which.
  failure,
  // The program itself went wrong (a thread that could not start, a fault).
  internal,
  // Another process kept taking the port a child server was meant to use.
  port_taken,
};

struct Error {
  ErrorKind kind = ErrorKind::failure;
  std::string message;

  bool operator==(const Error&) const = default;
};

}  // namespace velmora::contracts
