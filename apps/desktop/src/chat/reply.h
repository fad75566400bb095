// One turn of the chat: the conversation goes to the local server as one
// streaming chat-completion request, and every piece of the answer goes to
// the page the moment its line has arrived.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge.h"
#include "catalogue/built_in.h"
#include "chat/session.h"
#include "reason_word.h"
#include "records.h"
#include "velmora/contracts/chat.h"

namespace velmora::desktop::chat {

// What one line of the event stream means.
struct Skip {};
struct Reason {
  ReasonWord word;
};
using Line = std::variant<Skip, Reason, contracts::ChatToken>;

// `line` is one line of the stream with its line feed; `count` is the
// number of pieces delivered so far.
Line parse_line(std::string_view line, std::uint64_t count);

// What one turn asks of the model besides the conversation.
struct TurnSettings {
  setup::built_in::Sampling sampling;
  std::uint32_t seed = 0;
  bool thinking = true;  // the model may reason before it answers
};

// The settings of a turn with `model`: its sampling for the mode asked
// for, and its fixed seed or else a fresh random one.
TurnSettings turn_settings(const setup::built_in::Entry& model, bool thinking);

// The request body: compact, members sorted, integers where the server
// expects integers (a whole sampling value is written as one).
std::string request_body(const std::vector<Message>& messages, const TurnSettings& turn);

// The body of one turn, under `stop`. Fails with a reason word, "stopped"
// when the stop handle ended it, "full" when the reply filled the context.
std::expected<void, ReasonWord> stream(Session& session, const std::vector<Message>& messages, bool thinking,
                                        const ChannelPtr& tokens, const StopPtr& stop);

// The `reply` command: admits one turn at a time ("busy" otherwise), runs
// it, and empties the turn slot before it settles. `announced` is the
// number Session::announce_turn gave the call (0: not announced).
// `thinking` false asks the model to answer without reasoning first.
Outcome reply(Session& session, std::vector<Message> messages, ChannelPtr tokens, std::uint64_t announced = 0,
              bool thinking = true);

}  // namespace velmora::desktop::chat
