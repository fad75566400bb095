// A page-side receiver of streamed values, as the native side holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace velmora::desktop {

// A value that travels to the page. Page records have a fixed member order,
// so values keep the order in which their members were written.
using Value = nlohmann::ordered_json;

// send() is safe from any thread and keeps order; it returns false once the
// value can no longer be delivered (the page or the channel is gone). Any
// thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const Value& value) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Turns the handle number the page wrote for a channel into a Channel.
using ChannelResolver = std::function<ChannelPtr(std::uint64_t handle)>;

}  // namespace velmora::desktop
