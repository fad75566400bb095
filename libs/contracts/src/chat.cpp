#include "velmora/contracts/chat.h"

namespace velmora::contracts {

nlohmann::ordered_json to_ordered_json(const ChatToken& token) {
  nlohmann::ordered_json out;
  out["text"] = token.text;
  out["index"] = token.index;
  out["done"] = token.done;
  return out;
}

void to_json(nlohmann::json& out, const ChatToken& token) {
  out = nlohmann::json::object();
  out["text"] = token.text;
  out["index"] = token.index;
  out["done"] = token.done;
}

}  // namespace velmora::contracts
