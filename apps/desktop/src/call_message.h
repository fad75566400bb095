// A call from the page as it arrives: "<call id>\n<name as JSON>\n<args JSON>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct CallMessage {
  std::uint64_t id = 0;
  // The command's name, or why it could not be read; the call is then
  // answered with that text rather than left unsettled.
  std::expected<std::string, std::string> name;
  std::string_view args;
};

// The refusal of a call whose name is not readable text.
inline constexpr std::string_view unreadable_name = "the command name is not readable text";

// Nothing when the message has no readable call id: no answer could find
// its way back then. Every message with one gets a name or a refusal.
std::optional<CallMessage> read_call(std::string_view message);

}  // namespace velmora::desktop
