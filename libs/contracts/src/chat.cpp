#include "velmora/contracts/chat.h"

namespace velmora::contracts {

nlohmann::ordered_json to_ordered_json(const ChatToken& token) {
  nlohmann::ordered_json out;
  out["text"] = token.text;
  out["index"] = token.index;
  out["done"] = token.done;
  for (const auto& [name, value] : token.extra) out[name] = nlohmann::ordered_json::parse(value.dump());
  return out;
}

void to_json(nlohmann::json& out, const ChatToken& token) {
  out = nlohmann::json::object();
  out["text"] = token.text;
  out["index"] = token.index;
  out["done"] = token.done;
  for (const auto& [name, value] : token.extra) out[name] = value;
}

}  // namespace velmora::contracts
