// What the supervisor launches and how patiently it watches it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::engine {

struct SupervisorConfig {
  std::filesystem::path program;
  std::vector<std::string> args;  // appended after the fixed arguments
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path dir;  // the folder the server starts in; empty keeps ours
  std::filesystem::path log_dir;
  std::optional<std::filesystem::path> model;
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(200);  // 0 means 20 ms
  std::chrono::nanoseconds restart_backoff = std::chrono::milliseconds(200);
  std::uint32_t backoff_factor = 2;  // 0 and 1 both mean 1
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(2);
  std::uint64_t log_max_bytes = 1048576;
  std::uint64_t log_keep = 3;
  std::uint32_t max_restarts = 2;
  // Where set, the launch after the first crash, and every one after it,
  // gets these arguments instead of `args`: a start that failed on the
  // graphics card is tried again on the processor. The switch is one of the
  // `max_restarts`, not an extra one.
  std::optional<std::vector<std::string>> fallback_args;
  // Environment for the launches before the fallback only (the graphics
  // backend's library and card): the fallback goes without it, so a driver
  // that brought the card's start down is not even loaded again.
  std::vector<std::pair<std::string, std::string>> card_env;
  // The device `args` run the model on, named in the log at each launch so
  // a slow reply can be told from a model on the processor; the fallback
  // always runs on the processor.
  std::string device = "processor";
  // A ready server is asked for its health this often, and whenever a client
  // has heard nothing from it for a while; no answer within `health_timeout`
  // counts as a crash (the server is stopped and, within the restart limit,
  // started again).
  std::chrono::nanoseconds health_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds health_timeout = std::chrono::seconds(5);
  // Set by the caller to abandon a start in progress (Velmora is closing):
  // the launch is stopped as on shutdown and `start` fails at once.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// The longest Supervisor::start may wait, whatever the server does.
std::chrono::nanoseconds start_wait_limit(const SupervisorConfig& config);

}  // namespace velmora::engine
