// The process entry: builds the state and the command table, opens the
// window and runs the GTK main loop until the application ends.
#pragma once

#include <functional>

namespace velmora::desktop {

// Runs Velmora. `after_exit` (for test programs) runs on the main thread
// right after the exit hook. Returns the process status; prints
// "could not start Velmora: <reason>" when there is no display.
int run_application(int argc, char** argv, std::function<void()> after_exit = {});

}  // namespace velmora::desktop
