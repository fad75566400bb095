// The desktop's own save dialog: GTK's native file chooser, which goes
// through the desktop portal where one runs and is GTK's own dialog
// otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora::desktop {

// Opens the save dialog titled `title` over the application's window,
// offering `suggested_name` in the user's documents folder, and returns at once;
// `chosen` gets the path on the main thread, or nothing when the user
// cancelled. A file that exists is replaced only after the dialog asked.
void choose_save_path(std::string title, std::string suggested_name,
                      std::function<void(std::optional<std::string>)> chosen);

}  // namespace velmora::desktop
