// One line of the engine's reply stream. A piece is non-empty valid text
// numbered with the count given, the end marker is empty, anything broken
// is the reason "connection" (or "full" for a reply that filled the context); a piece sent on as the server writes it
// reads back as the same piece.
#include <nlohmann/json.hpp>

#include "chat/reply.h"
#include "check.h"
#include "velmora/contracts/utf8.h"

using namespace velmora::desktop::chat;
using velmora::contracts::ChatToken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = velmora::fuzz::text(data, size);
  const std::uint64_t count = size * 7;
  const Line parsed = parse_line(line, count);

  if (const auto* reason = std::get_if<Reason>(&parsed)) {
    // "full" only for a reply the server cut short for want of room.
    using velmora::desktop::ReasonWord;
    FUZZ_REQUIRE(reason->word == ReasonWord::connection || reason->word == ReasonWord::full);
  } else if (const auto* token = std::get_if<ChatToken>(&parsed)) {
    FUZZ_REQUIRE(token->index == count);
    FUZZ_REQUIRE(token->done == token->text.empty());
    FUZZ_REQUIRE(velmora::contracts::valid_utf8(token->text));
    if (!token->done) {
      const nlohmann::json chunk = {{"choices", {{{"delta", {{"content", token->text}}}, {"index", 0}}}}};
      const Line again = parse_line("data: " + chunk.dump() + "\n", count);
      const auto* same = std::get_if<ChatToken>(&again);
      FUZZ_REQUIRE(same && *same == *token);
    }
  }
  // A line other than a data line (a comment, an event name, a blank) is
  // skipped whatever it holds, as long as it is text.
  const auto start = line.find_first_not_of(" \t\r\n\f\v");
  if (velmora::contracts::valid_utf8(line) && (start == std::string_view::npos || !line.substr(start).starts_with("data:")))
    FUZZ_REQUIRE(std::holds_alternative<Skip>(parsed));
  return 0;
}
