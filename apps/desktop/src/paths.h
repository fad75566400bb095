// Where Velmora keeps its files for this user.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora::desktop {

inline constexpr const char* app_identifier = "app.velmora.desktop";

// $XDG_DATA_HOME/app.velmora.desktop when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/app.velmora.desktop; nothing when neither resolves.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace velmora::desktop
