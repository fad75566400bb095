// The application's reply path (chat::reply, as the "reply" command runs it)
// on given conversations, against the shipped engine started the way "Start
// chatting" starts it, with a chosen model and context size. Prints one JSON
// line per conversation: the turn's outcome ("reply" for a finished one, else
// the word the page gets), the pieces that reached the page, and the engine
// launch serving afterwards (one number throughout: the engine never failed).
//   context_probe BUILD_DIR MODEL CTX < conversations.json
// conversations.json: [{"name": "...", "messages": [{"role": "user", "content": "..."}, ...]}, ...]
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/reply.h"
#include "chat/session.h"
#include "engine_double.h"

using namespace velmora::desktop;
namespace fs = std::filesystem;
namespace t = velmora::engine::testing;

namespace {

class CountingChannel : public Channel {
 public:
  bool send(const Value& value) override {
    if (!value["done"].get<bool>()) ++pieces;
    return true;
  }
  int pieces = 0;
};

// The application's launch line with the value after -c replaced: the engine
// is started by the session exactly as the application starts it otherwise.
fs::path context_wrapper(const fs::path& dir, const fs::path& engine, const std::string& ctx) {
  const fs::path script = dir / "llama-server-ctx";
  t::write_file(script, "#!/bin/sh\nn=$#; i=0; prev=\n"
                        "while [ $i -lt $n ]; do a=$1; shift; [ \"$prev\" = -c ] && a=" + ctx +
                        "; set -- \"$@\" \"$a\"; prev=$a; i=$((i+1)); done\n"
                        "exec '" + engine.string() + "' \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: context_probe BUILD_DIR MODEL CTX < conversations.json\n");
    return 2;
  }
  const fs::path engine = fs::absolute(fs::path(argv[1]) / "bin" / "llama-server");
  const fs::path model = fs::absolute(argv[2]);
  const nlohmann::json cases = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));

  t::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  const fs::path program = context_wrapper(dir.path(), engine, argv[3]);
  chat::Session session;
  session.use_launcher(chat::Launcher{
      [&] { return std::optional<fs::path>(program); },
      [&](const setup::Model&, const fs::path&, const std::atomic<bool>&)
          -> std::expected<fs::path, ReasonWord> { return model; },
      {},
      {}});
  if (auto p = chat::prepare(session, "compact"); !p) {
    std::fprintf(stderr, "prepare failed: %s\n", p.error().c_str());
    return 1;
  }
  for (const auto& c : cases) {
    std::vector<Message> messages;
    for (const auto& m : c["messages"]) {
      messages.push_back({m["role"] == "user" ? Role::user : Role::assistant, m["content"].get<std::string>()});
    }
    auto channel = std::make_shared<CountingChannel>();
    const Outcome outcome = chat::reply(session, std::move(messages), channel);
    std::uint64_t serving = 0;
    {
      std::lock_guard lock(session.engine()->lock);
      if (auto& s = session.engine()->local.supervisor) serving = s->link().serving();
    }
    const nlohmann::json line = {{"name", c["name"]},
                                 {"outcome", outcome ? std::string("reply") : outcome.error()},
                                 {"pieces", channel->pieces},
                                 {"serving", serving}};
    std::cout << line.dump() << std::endl;
  }
  return 0;
}
