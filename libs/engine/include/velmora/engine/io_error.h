// The I/O error of the engine library's low-level operations: the shared
// IoError, whose message is the text that goes after ": " in a supervisor
// message.
#pragma once

#include "velmora/contracts/io_error.h"

namespace velmora::engine {

using contracts::errno_error;
using contracts::io_error;
using contracts::IoError;

}  // namespace velmora::engine
