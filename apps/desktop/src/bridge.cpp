#include "bridge.h"

#include <exception>

namespace velmora::desktop {

std::string Bridge::unknown_command(std::string_view name) {
  return "no such command: " + std::string(name);
}

void Bridge::invoke(std::string_view name, std::string_view args_json, ChannelResolver channels,
                    Settle settle) {
  auto entry = commands_.find(name);
  if (entry == commands_.end()) {
    settle(std::unexpected(unknown_command(name)));
    return;
  }
  auto args = parse_arguments(args_json);
  if (!args) {
    settle(std::unexpected(std::move(args.error())));
    return;
  }
  if (entry->second.deferred) {
    entry->second.deferred(*args, channels, std::move(settle));
    return;
  }
  const std::uint64_t announced = entry->second.announce ? entry->second.announce() : 0;
  auto run = [runner = &entry->second.run, args = std::move(*args), channels = std::move(channels),
              settle = std::move(settle), announced]() mutable {
    Outcome outcome;
    try {
      outcome = (*runner)(args, channels, announced);
    } catch (const std::exception& e) {
      // A body that throws is a fault of ours; the page still gets an answer.
      outcome = std::unexpected("command failed: " + std::string(e.what()));
    }
    // Release the channels before settling, so a page that sees the promise
    // settle knows nothing more arrives on them.
    channels = nullptr;
    settle(std::move(outcome));
  };
  if (entry->second.task) {
    tasks_.spawn(std::move(run));
  } else {
    run();
  }
}

}  // namespace velmora::desktop
