// The six commands the pages may call.
#pragma once

#include "bridge.h"
#include "state.h"

namespace velmora::desktop {

// Registers every command on `bridge`; `state` must outlive it.
void install_commands(Bridge& bridge, State& state);

}  // namespace velmora::desktop
