// A channel that keeps what it is sent, for calls made without the bridge.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.h"

namespace velmora::desktop::testing {

class ListChannel final : public Channel {
 public:
  bool send(const Value& value) override {
    std::lock_guard lock(mutex);
    values.push_back(value);
    return true;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> values;
};

}  // namespace velmora::desktop::testing
