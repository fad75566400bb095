// The seven commands the pages may call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge.h"
#include "state.h"

namespace velmora::desktop {

// Asks the user where to save a file, in a dialog titled `title` offering
// `suggested_name`, without waiting: `chosen` is called once on the main
// thread with the path, or with nothing when the user cancelled.
using ChooseSavePath = std::function<void(std::string title, std::string suggested_name,
                                          std::function<void(std::optional<std::string>)> chosen)>;

// Registers every command on `bridge`; `state` must outlive it. `choose`
// runs on the thread that delivers the calls (the main thread).
void install_commands(Bridge& bridge, State& state, ChooseSavePath choose);

}  // namespace velmora::desktop
