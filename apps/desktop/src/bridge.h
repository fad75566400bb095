// The native half of the command bridge, as the command bodies see it.
//
// A command body gets its decoded arguments and answers with an Outcome: a
// JSON result that resolves the page's promise, or the reason word that
// rejects it. Channels deliver JSON values to a page-side receiver in the
// order sent, from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::desktop {

// The answer of one command: the result, or the reason text of the rejection.
using Outcome = std::expected<nlohmann::json, std::string>;

// A page-side receiver of streamed values. send() is safe from any thread and
// keeps order; it returns false once the value can no longer be delivered
// (the page or the channel is gone).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const nlohmann::json& value) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace velmora::desktop
