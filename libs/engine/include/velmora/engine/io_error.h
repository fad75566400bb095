// The I/O error of the engine library's low-level operations: what kind of
// failure it was, and the text that goes after ": " in a supervisor message.
#pragma once

#include <string>

namespace velmora::engine {

enum class IoKind {
  other,
  not_found,
  permission_denied,
  invalid_input,
  invalid_data,
  unexpected_eof,
  timed_out,
  connection_refused,
  connection_reset,
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string message;
};

// The error for an errno value, with the system's own text.
IoError errno_error(int err);

}  // namespace velmora::engine
