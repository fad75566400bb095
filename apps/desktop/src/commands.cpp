// Each command: its name, how it runs, its argument members in the order of
// the body's parameters (the parameter types say how each is decoded), and
// the call into the code that owns its body.
#include "commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/reply.h"
#include "chat/saved_chat.h"
#include "chat/session.h"
#include "setup/inspect.h"
#include "setup/model.h"
#include "setup/pull.h"
#include "setup/transfer.h"

namespace velmora::desktop {

namespace {

// A page loaded again after its web process ended learns that its chats are
// gone, and what is still going on that it takes over: the model whose
// server is up, the download that runs.
Outcome inspect_for_page(State& state, const ChannelPtr& progress) {
  auto report = setup::inspect(progress, setup::system_machine());
  if (!report) return std::unexpected(rejection(report.error()));
  auto json = setup::to_json(*report);
  json["reopened"] = state.reopened.load() > 0;
  // The directory offers a model by its download address: the page takes
  // the hub's base from the same policy the downloads obey.
  json["hub"] = setup::download_settings().policy.hub_base;
  const auto running = state.session.running_model();
  const auto pulling = state.transfer.running();
  for (auto& model : json["models"]) {
    if (running && model["id"] == *running) model["running"] = true;
    if (pulling && model["id"] == *pulling) model["pulling"] = true;
  }
  return json;
}

void add_setup_commands(Bridge& bridge, State& state) {
  bridge.add_task(
      "inspect", [&state](ChannelPtr progress) -> Outcome { return inspect_for_page(state, progress); },
      "progress");

  bridge.add_task(
      "pull",
      [&state](std::string id, std::uint64_t offset, ChannelPtr progress) -> Outcome {
        auto done = setup::pull(id, offset, progress, state.transfer, setup::system_machine());
        if (!done) return std::unexpected(rejection(done.error()));
        return nullptr;
      },
      "id", "offset", "progress");

  bridge.add_inline(
      "transfer",
      [&state](Action action) -> Outcome {
        setup::transfer(state.transfer, action);
        return nullptr;
      },
      "action");
}

void add_chat_commands(Bridge& bridge, State& state) {
  bridge.add_task(
      "prepare",
      [&state](std::string id) -> Outcome { return chat::prepare(state.session, id); },
      "id");

  // Announced as the page makes the call, so that a stop right behind it
  // reaches the reply even before its task has begun.
  bridge.add_announced_task(
      "reply", [&state] { return state.session.announce_turn(); },
      [&state](std::uint64_t announced, std::vector<Message> messages, ChannelPtr tokens,
               std::optional<bool> thinking) -> Outcome {
        return chat::reply(state.session, std::move(messages), std::move(tokens), announced,
                           thinking.value_or(true));
      },
      "messages", "tokens", "thinking");

  bridge.add_inline("stop", [&state]() -> Outcome {
    chat::stop_turn(state.session);
    return nullptr;
  });
}

// The write may be slow on a full or remote disk: a task thread does it.
void write_on_task(Bridge& bridge, Settle settle, std::string path, std::string text) {
  auto shared_settle = std::make_shared<Settle>(std::move(settle));
  auto started = bridge.spawn([shared_settle, path = std::move(path), text = std::move(text)] {
    auto written = chat::write_saved_chat(path, text);
    (*shared_settle)(written ? Outcome(true) : std::unexpected(rejection(written.error())));
  });
  if (!started) (*shared_settle)(std::unexpected(Bridge::command_failed(started.error())));
}

// The dialog runs on the main loop, the write on a task thread. True once
// written, null when the user cancelled.
void add_save_command(Bridge& bridge, ChooseSavePath choose) {
  bridge.add_deferred(
      "save",
      [&bridge, choose = std::move(choose)](Settle settle, std::string title, std::string name,
                                            std::string text) {
        choose(std::move(title), std::move(name), [&bridge, settle = std::move(settle),
                                 text = std::move(text)](std::optional<std::string> path) mutable {
          if (!path) {
            settle(nullptr);
            return;
          }
          write_on_task(bridge, std::move(settle), std::move(*path), std::move(text));
        });
      },
      "title", "name", "text");
}

}  // namespace

void install_commands(Bridge& bridge, State& state, ChooseSavePath choose) {
  add_setup_commands(bridge, state);
  add_chat_commands(bridge, state);
  add_save_command(bridge, std::move(choose));
}

}  // namespace velmora::desktop
