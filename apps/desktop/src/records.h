// Page records that arrive as command arguments. The bridge decodes them
// before a command body runs; anything outside these values is a decoding
// failure, never a reason word.
#pragma once

#include <string>

namespace velmora::desktop {

// What `transfer` asks of the running download.
enum class Action { pause, resume, cancel };

// Who wrote a message. There is no system role: the application adds no
// instructions of its own to the conversation.
enum class Role { user, assistant };

struct Message {
  Role role = Role::user;
  std::string content;
};

}  // namespace velmora::desktop
