// Decoding of command arguments: each member of the page's argument object,
// taken by its exact name, into the type the command body declares. A
// failure is the bridge's own text, never one of the reason words, so the
// page can tell a broken call from a refused one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.h"
#include "records.h"

namespace velmora::desktop {

// Parses the argument text. Rejects text that is not JSON, a top-level
// value other than an object (null counts as no arguments), and any object,
// at any depth, that gives a member twice.
std::expected<nlohmann::json, std::string> parse_arguments(std::string_view text);

// How the page writes a channel inside the arguments: {"__channel": N}.
inline constexpr std::string_view channel_member = "__channel";

std::expected<std::string, std::string> decode_value(const nlohmann::json& v, std::string*);
std::expected<std::uint64_t, std::string> decode_value(const nlohmann::json& v, std::uint64_t*);
std::expected<bool, std::string> decode_value(const nlohmann::json& v, bool*);
std::expected<double, std::string> decode_value(const nlohmann::json& v, double*);
std::expected<Action, std::string> decode_value(const nlohmann::json& v, Action*);
std::expected<Role, std::string> decode_value(const nlohmann::json& v, Role*);
std::expected<Message, std::string> decode_value(const nlohmann::json& v, Message*);
std::expected<nlohmann::json, std::string> decode_value(const nlohmann::json& v, nlohmann::json*);

template <typename T>
std::expected<std::vector<T>, std::string> decode_value(const nlohmann::json& v, std::vector<T>*) {
  if (!v.is_array()) return std::unexpected(std::string("expected a list"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = decode_value(v[i], static_cast<T*>(nullptr));
    if (!item) return std::unexpected("element " + std::to_string(i) + ": " + item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<ChannelPtr, std::string> decode_channel(const nlohmann::json& v,
                                                      const ChannelResolver& channels);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Decodes the member `name` of the argument object `args` as a T. A member
// the body takes as a std::optional may be left out.
template <typename T>
std::expected<T, std::string> decode_member(const nlohmann::json& args, std::string_view name,
                                            const ChannelResolver& channels) {
  auto it = args.find(name);
  if constexpr (is_optional<T>::value) {
    if (it == args.end()) return T{};
    auto value = decode_member<typename T::value_type>(args, name, channels);
    if (!value) return std::unexpected(value.error());
    return T{std::move(*value)};
  } else {
    if (it == args.end()) {
      return std::unexpected("invalid arguments: member `" + std::string(name) + "` is absent");
    }
    std::expected<T, std::string> value = [&]() -> std::expected<T, std::string> {
      if constexpr (std::is_same_v<T, ChannelPtr>) {
        return decode_channel(*it, channels);
      } else {
        return decode_value(*it, static_cast<T*>(nullptr));
      }
    }();
    if (!value) {
      return std::unexpected("invalid arguments: member `" + std::string(name) + "`: " + value.error());
    }
    return value;
  }
}

}  // namespace velmora::desktop
