// Calls the application's commands through the real bridge, without a window.
//
//   BridgeHarness h;                                   // State + Bridge + the seven commands
//   Outcome out = h.invoke("pull", R"({"id":"compact","offset":0,"progress":{"__channel":1}})");
//   auto values = h.channel(1)->values();              // what the command sent, in order
//
// - invoke(name, args_json, timeout) blocks until the command settles and returns its
//   Outcome; after `timeout` it returns the error text BridgeHarness::timed_out instead.
// - start(name, args_json) returns a PendingCall at once (for a `stop` during a `reply`,
//   say); PendingCall::wait(timeout) gives the Outcome or std::nullopt.
// - A channel is written in the argument JSON as {"__channel": N}, as the page writes it.
//   Handle N always maps to the same RecordingChannel, made on first use; channel(N)
//   returns it. RecordingChannel::close() makes later sends fail, as when the page is gone;
//   wait_for(n, timeout) waits until n values have arrived.
// - state() is the State the commands share. The destructor calls Session::shutdown, as
//   the exit hook does, then waits for running tasks.
//
// Link the test with desktop_core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "commands.h"
#include "state.h"

namespace velmora::desktop::testing {

class RecordingChannel : public Channel {
 public:
  bool send(const Value& value) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      values_.push_back(value);
    }
    changed_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::vector<nlohmann::json> values() const {
    std::lock_guard lock(mutex_);
    return {values_.begin(), values_.end()};
  }

  // The values as the page receives them, members in the order written.
  std::vector<std::string> wire() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& v : values_) texts.push_back(v.dump());
    return texts;
  }

  // True once at least `count` values have arrived, false after `timeout`.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Value> values_;
  bool closed_ = false;
};

class PendingCall {
 public:
  std::optional<Outcome> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(slot_->mutex);
    if (!slot_->settled.wait_for(lock, timeout, [&] { return slot_->outcome.has_value(); })) {
      return std::nullopt;
    }
    return slot_->outcome;
  }

  // How many times the bridge settled the call (it must be exactly once).
  int settle_count() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->count;
  }

 private:
  friend class BridgeHarness;
  struct Slot {
    mutable std::mutex mutex;
    std::condition_variable settled;
    std::optional<Outcome> outcome;
    int count = 0;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

class BridgeHarness {
 public:
  static constexpr std::string_view timed_out = "harness: the command did not settle in time";

  // The save dialog answers at once with `save_answer` (a path, or nothing
  // for a cancel) and remembers what it was asked.
  BridgeHarness() {
    install_commands(bridge_, state_, [this](std::string title, std::string name, auto chosen) {
      save_asked = {std::move(title), std::move(name)};
      chosen(save_answer);
    });
  }
  std::optional<std::string> save_answer;
  std::pair<std::string, std::string> save_asked;  // the dialog's title and offered name
  ~BridgeHarness() { state_.session.shutdown(); }

  State& state() { return state_; }
  Bridge& bridge() { return bridge_; }

  std::shared_ptr<RecordingChannel> channel(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[handle];
    if (!slot) slot = std::make_shared<RecordingChannel>();
    return slot;
  }

  PendingCall start(std::string_view name, std::string_view args_json) {
    PendingCall call;
    auto slot = call.slot_;
    bridge_.invoke(
        name, args_json, [this](std::uint64_t handle) -> ChannelPtr { return channel(handle); },
        [slot](Outcome outcome) {
          {
            std::lock_guard lock(slot->mutex);
            ++slot->count;
            slot->outcome = std::move(outcome);
          }
          slot->settled.notify_all();
        });
    return call;
  }

  Outcome invoke(std::string_view name, std::string_view args_json = "{}",
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto outcome = start(name, args_json).wait(timeout);
    if (!outcome) return std::unexpected(std::string(timed_out));
    return *outcome;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
  State state_;
  Bridge bridge_;
};

}  // namespace velmora::desktop::testing
