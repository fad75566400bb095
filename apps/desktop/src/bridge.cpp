#include "bridge.h"

#include <exception>
#include <memory>

namespace velmora::desktop {

std::string Bridge::unknown_command(std::string_view name) {
  return "no such command: " + std::string(name);
}

std::string Bridge::command_failed(std::string_view why) { return "command failed: " + std::string(why); }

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
  // Shared so that a task whose thread never starts still settles here.
  auto shared_settle = std::make_shared<Settle>(std::move(settle));
  auto run = [runner = &entry->second.run, args = std::move(*args), channels = std::move(channels),
              shared_settle, announced]() mutable {
    Outcome outcome;
    try {
      outcome = (*runner)(args, channels, announced);
    } catch (const std::exception& e) {
      // A body that throws is a fault of ours; the page still gets an answer.
      outcome = std::unexpected(command_failed(e.what()));
    }
    // Release the channels before settling, so a page that sees the promise
    // settle knows nothing more arrives on them.
    channels = nullptr;
    (*shared_settle)(std::move(outcome));
  };
  if (!entry->second.task) {
    run();
  } else if (auto started = tasks_.spawn(std::move(run)); !started) {
    (*shared_settle)(std::unexpected(command_failed(started.error())));
  }
}

}  // namespace velmora::desktop
