#include "call_message.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace velmora::desktop {

std::optional<CallMessage> read_call(std::string_view message) {
  const auto first = message.find('\n');
  const std::string_view digits = message.substr(0, first);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The page numbers its calls from 1.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || id == 0) return std::nullopt;

  CallMessage call{id, std::unexpected(std::string(unreadable_name)), {}};
  if (first == std::string_view::npos) return call;
  const auto second = message.find('\n', first + 1);
  if (second == std::string_view::npos) return call;
  // A lone surrogate escaped by JSON.stringify is no text either: parsing fails.
  const auto name = nlohmann::json::parse(message.substr(first + 1, second - first - 1), nullptr, false);
  if (!name.is_string()) return call;
  call.name = name.get<std::string>();
  call.args = message.substr(second + 1);
  return call;
}

}  // namespace velmora::desktop
