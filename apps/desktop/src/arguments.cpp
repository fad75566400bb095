#include "arguments.h"

#include <set>

namespace velmora::desktop {

using nlohmann::json;

std::expected<json, std::string> parse_arguments(std::string_view text) {
  if (text.empty()) return json::object();
  // The JSON reader keeps the last of two equal members without a word; a
  // stack of the member names seen per open object catches the repeat.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json args = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (args.is_discarded()) return std::unexpected(std::string("invalid arguments: not JSON"));
  if (!repeated.empty()) {
    return std::unexpected("invalid arguments: member `" + repeated + "` given twice");
  }
  if (args.is_null()) return json::object();
  if (!args.is_object()) return std::unexpected(std::string("invalid arguments: not an object"));
  return args;
}

std::expected<std::string, std::string> decode_value(const json& v, std::string*) {
  if (!v.is_string()) return std::unexpected(std::string("expected a string"));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> decode_value(const json& v, std::uint64_t*) {
  // JSON numbers from a page are doubles; accept only whole non-negative ones.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::unexpected(std::string("expected an unsigned integer"));
}

std::expected<bool, std::string> decode_value(const json& v, bool*) {
  if (!v.is_boolean()) return std::unexpected(std::string("expected a boolean"));
  return v.get<bool>();
}

std::expected<double, std::string> decode_value(const json& v, double*) {
  if (!v.is_number()) return std::unexpected(std::string("expected a number"));
  return v.get<double>();
}

std::expected<Action, std::string> decode_value(const json& v, Action*) {
  if (v == "pause") return Action::pause;
  if (v == "resume") return Action::resume;
  if (v == "cancel") return Action::cancel;
  return std::unexpected(std::string(R"(expected "pause", "resume" or "cancel")"));
}

std::expected<Role, std::string> decode_value(const json& v, Role*) {
  if (v == "user") return Role::user;
  if (v == "assistant") return Role::assistant;
  return std::unexpected(std::string(R"(expected "user" or "assistant")"));
}

std::expected<Message, std::string> decode_value(const json& v, Message*) {
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  auto role = v.find("role");
  auto content = v.find("content");
  if (role == v.end()) return std::unexpected(std::string("member `role` is absent"));
  if (content == v.end()) return std::unexpected(std::string("member `content` is absent"));
  auto r = decode_value(*role, static_cast<Role*>(nullptr));
  if (!r) return std::unexpected("member `role`: " + r.error());
  auto c = decode_value(*content, static_cast<std::string*>(nullptr));
  if (!c) return std::unexpected("member `content`: " + c.error());
  return Message{*r, std::move(*c)};
}

std::expected<json, std::string> decode_value(const json& v, json*) { return v; }

std::expected<ChannelPtr, std::string> decode_channel(const json& v,
                                                      const ChannelResolver& channels) {
  auto handle = v.is_object() ? v.find(channel_member) : v.end();
  if (!v.is_object() || handle == v.end() || !handle->is_number_unsigned()) {
    return std::unexpected(std::string("expected a channel"));
  }
  ChannelPtr channel = channels ? channels(handle->get<std::uint64_t>()) : nullptr;
  if (!channel) return std::unexpected(std::string("expected a channel"));
  return channel;
}

}  // namespace velmora::desktop
