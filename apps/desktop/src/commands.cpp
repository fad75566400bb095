// Each command: its name, how it runs, its argument members in the order of
// the body's parameters (the parameter types say how each is decoded), and
// the call into the code that owns its body.
#include "commands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::desktop {

namespace {
// What a command answers before its body exists.
Outcome not_built() { return std::unexpected(std::string("unknown")); }
}  // namespace

void install_commands(Bridge& bridge, State& state) {
  bridge.add_task(
      "inspect",
      [&state]([[maybe_unused]] ChannelPtr progress) -> Outcome {
        (void)state;
        return not_built();  // body: setup::inspect
      },
      "progress");

  bridge.add_task(
      "pull",
      [&state]([[maybe_unused]] std::string id, [[maybe_unused]] std::uint64_t offset,
               [[maybe_unused]] ChannelPtr progress) -> Outcome {
        (void)state;
        return not_built();  // body: setup::pull
      },
      "id", "offset", "progress");

  bridge.add_inline(
      "transfer",
      [&state]([[maybe_unused]] Action action) -> Outcome {
        (void)state;  // body: setup::transfer(state.transfer, action)
        return nullptr;
      },
      "action");

  bridge.add_task(
      "prepare",
      [&state]([[maybe_unused]] std::string id) -> Outcome {
        (void)state;
        return not_built();  // body: chat::prepare
      },
      "id");

  bridge.add_task(
      "reply",
      [&state]([[maybe_unused]] std::vector<Message> messages,
               [[maybe_unused]] ChannelPtr tokens) -> Outcome {
        (void)state;
        return not_built();  // body: chat::reply
      },
      "messages", "tokens");

  bridge.add_inline("stop", [&state]() -> Outcome {
    (void)state;  // body: state.session.stop_turn()
    return nullptr;
  });
}

}  // namespace velmora::desktop
