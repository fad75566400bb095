// Writing a chat the user saves to the file they chose. Velmora keeps no
// chat by itself; this file is the user's own, and nothing else is written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "reason_word.h"

namespace velmora::desktop::chat {

// Writes `text` to `path` in full or not at all: into a new file beside it,
// flushed to the disk, then renamed over `path`. A refusal leaves `path` as
// it was and no new file behind. The failure is `space` when the disk (or
// the file size the process may write) is full, `storage` otherwise.
std::expected<void, ReasonWord> write_saved_chat(const std::string& path, std::string_view text);

}  // namespace velmora::desktop::chat
