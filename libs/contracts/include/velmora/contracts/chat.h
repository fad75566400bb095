// One value on a reply's `tokens` channel: a piece of the reply's text, or
// the final value that ends the reply.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::contracts {

struct ChatToken {
  std::string text;         // empty only in the final value
  std::uint64_t index = 0;  // pieces delivered before this one in the turn
  bool done = false;        // true only for the final value

  bool operator==(const ChatToken&) const = default;
};

// Members in the record's order: "text", "index", and "done".
nlohmann::ordered_json to_ordered_json(const ChatToken& token);

// For a plain (sorted) JSON value, as channels carry it.
void to_json(nlohmann::json& out, const ChatToken& token);

}  // namespace velmora::contracts
