#include "velmora/engine/io_error.h"

#include <cerrno>
#include <cstring>

namespace velmora::engine {

namespace {

IoKind kind_of(int err) {
  switch (err) {
    case ENOENT: return IoKind::not_found;
    case EACCES:
    case EPERM: return IoKind::permission_denied;
    case EINVAL: return IoKind::invalid_input;
    case EAGAIN:
    case ETIMEDOUT: return IoKind::timed_out;
    case ECONNREFUSED: return IoKind::connection_refused;
    case ECONNRESET:
    case EPIPE: return IoKind::connection_reset;
    default: return IoKind::other;
  }
}

}  // namespace

IoError errno_error(int err) {
  // EAGAIN is what a socket time-out looks like; say so plainly.
  if (err == EAGAIN) return {IoKind::timed_out, "timed out (os error " + std::to_string(err) + ")"};
  return {kind_of(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace velmora::engine
