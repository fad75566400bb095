#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support.h"

namespace velmora::desktop::chat {
namespace {

using namespace std::chrono_literals;
using testing::ChatWorld;
using testing::event;
using testing::final_value;
using testing::piece;
namespace t = velmora::engine::testing;

const std::string kRole = R"(event {"choices":[{"delta":{"role":"assistant","content":null},"index":0}]})" "\n";
const std::string kFinish = R"(event {"choices":[{"delta":{},"finish_reason":"stop","index":0}]})" "\n";
const std::string kDone = "event [DONE]\n";

Outcome rejected(const char* word) { return std::unexpected(std::string(word)); }

TEST(Reply, StreamsWhatTheServerSends) {
  struct Case {
    const char* name;
    std::string script;
    Outcome outcome;
    std::vector<nlohmann::json> values;
  };
  const std::string a = R"({"choices":[{"delta":{"content":"He)";
  const std::string b = R"(llo"}}]})";
  const Case cases[] = {
      {"two pieces then the end", kRole + event("Hello") + event(" world") + kFinish + kDone, nullptr,
       {piece("Hello", 0), piece(" world", 1), final_value(2)}},
      {"split across reads, several in one",
       "send data: " + a + "\nsleep 30\nsend " + b + "\\n\\n" + R"(data: {"choices":[{"delta":{"content":"!"}}]})" +
           "\\n\\ndata: [DONE]\\n\\n\n",
       nullptr, {piece("Hello", 0), piece("!", 1), final_value(2)}},
      {"CR LF and no space after the colon",
       "send data:" + a + b + "\\r\\n\\r\\ndata:[DONE]\\r\\n\\r\\n\n", nullptr, {piece("Hello", 0), final_value(1)}},
      {"end marker first", kRole + kDone, rejected("empty"), {}},
      {"body ends early", event("Hello"), rejected("connection"), {piece("Hello", 0)}},
      {"error in the stream", event("Hello") + R"(event {"error":{"message":"boom"}})" "\n" + kDone,
       rejected("connection"), {piece("Hello", 0)}},
      {"the context fills mid-reply: the text stays, the chat is full",
       kRole + event("Hello") +
           R"(event {"choices":[{"delta":{},"finish_reason":"length","index":0}],"usage":{"completion_tokens":1}})"
           "\n" + kDone,
       rejected("full"), {piece("Hello", 0)}},
      {"the question does not fit",
       "status 400\nsend {\"error\":{\"code\":400,\"message\":\"request (600 tokens) exceeds the available "
       "context size (512 tokens)\",\"type\":\"exceed_context_size_error\"}}\n",
       rejected("context"), {}},
      {"another 400 is not the question's fault",
       "status 400\nsend {\"error\":{\"code\":400,\"type\":\"invalid_request_error\"}}\n",
       rejected("connection"), {}},
      {"400 without a body", "status 400\n", rejected("connection"), {}},
      {"413", "status 413\n", rejected("context"), {}},
      {"401", "status 401\nsend {}\n", rejected("connection"), {}},
      {"500", "status 500\nsend {}\n", rejected("connection"), {}},
      {"302 is not followed", "status 302\nheader Location: http://127.0.0.1:1/v1/chat/completions\nsend moved\n",
       rejected("connection"), {}},
  };
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  std::uint64_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.script(c.script);
    EXPECT_EQ(world.reply(channel), c.outcome);
    EXPECT_EQ(world.values(channel), c.values);
    ++channel;
  }
  // The page sees each piece with its members in their documented order.
  world.script(kRole + event("Hi") + kFinish + kDone);
  EXPECT_EQ(world.reply(channel), nullptr);
  EXPECT_EQ(world.bridge().channel(channel)->wire(),
            (std::vector<std::string>{R"({"text":"Hi","index":0,"done":false})",
                                      R"({"text":"","index":1,"done":true})"}));
  // The conversation exactly as sent, once per turn, with the chosen entry's
  // sampling for thinking and a seed of its own for each turn.
  const std::string sent =
      R"({"chat_template_kwargs":{"enable_thinking":true},"max_tokens":16384,)"
      R"("messages":[{"content":"hi","role":"user"}],"min_p":0,"model":"local","seed":SEED,"stream":true,)"
      R"("temperature":0.6,"top_k":20,"top_p":0.95})";
  std::istringstream lines(world.requests());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const std::regex seed(R"("seed":(\d+),)");
  std::smatch one, two;
  ASSERT_TRUE(std::regex_search(first, one, seed) && std::regex_search(second, two, seed)) << world.requests();
  EXPECT_NE(one[1].str(), two[1].str()) << "a retry would repeat the reply";
  EXPECT_EQ(std::regex_replace(first, seed, R"("seed":SEED,)"), sent);
  EXPECT_EQ(std::regex_replace(second, seed, R"("seed":SEED,)"), sent);
}

// The page's choice reaches the engine: without "thinking" the model thinks
// first, as it does for a page that predates the choice.
TEST(Reply, SendsWhetherTheModelThinksFirst) {
  ChatWorld world;
  ASSERT_EQ(world.prepare("extended"), nullptr);
  world.script(kRole + event("Hi") + kFinish + kDone);
  int channel = 0;
  for (const char* extra : {"", R"(,"thinking":false)", R"(,"thinking":true)"}) {
    const std::string args = R"({"messages":[{"role":"user","content":"hi"}],"tokens":{"__channel":)" +
                             std::to_string(++channel) + "}" + extra + "}";
    auto out = world.bridge().start("reply", args).wait(30s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, nullptr);
  }
  std::vector<bool> thinking;
  std::istringstream lines(world.requests());
  for (std::string line; std::getline(lines, line);) {
    thinking.push_back(nlohmann::json::parse(line)["chat_template_kwargs"]["enable_thinking"].get<bool>());
  }
  EXPECT_EQ(thinking, (std::vector<bool>{true, false, true}));
}

TEST(Reply, LaunchesTheEngineWithItsSettingsAndTokenInTheEnvironment) {
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  const std::string log = world.log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("port=\\d+ key=[0-9a-f]{64} argv=--model," + world.model_path().string() +
                      ",--offline,--jinja,--reasoning-format,none,--load-mode,none,--no-webui,--no-mmproj,--log-disable,-fit,off,-c,16384,-np,1,"
                      "-t,1,-ngl,0\n")))
      << log;
  // Without a card the engine is told so, and the log says where the model runs.
  EXPECT_NE(log.find("supervisor: device processor\n"), std::string::npos) << log;
}

TEST(Reply, StopEndsTheTurnAtEveryStage) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t before_stop;  // values that arrive before the stop
  };
  const Case cases[] = {
      // The server would answer long after the wait below gives up, so only
      // the stop can settle the call in time.
      {"waiting for the answer", "sleep 120000\n" + event("late") + kDone, 0},
      {"mid-stream", event("Hello") + "hang\n", 1},
  };
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  const auto requests_sent = [&] { return std::ranges::count(world.requests(), '\n'); };
  std::uint64_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.script(c.script);
    const auto sent_before = requests_sent();
    auto call = world.start_reply(channel);
    auto tokens = world.bridge().channel(channel);
    if (c.before_stop > 0) {
      ASSERT_TRUE(tokens->wait_for(c.before_stop, 30s));
    } else {
      ASSERT_TRUE(t::eventually([&] { return requests_sent() > sent_before; }, 30s));  // the server holds it
    }
    EXPECT_EQ(world.bridge().invoke("stop"), nullptr);
    auto outcome = call.wait(60s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, rejected("stopped"));
    EXPECT_EQ(tokens->values().size(), c.before_stop);
    ++channel;
  }
  // The engine survives a stopped turn.
  world.script(event("again") + kDone);
  EXPECT_EQ(world.reply(channel), nullptr);
}

TEST(Reply, StopWhileWaitingForTheEngine) {
  ChatWorld world({{"DOUBLE_READY_AFTER_MS", "1500"}});
  auto prepare = world.bridge().start("prepare", R"({"id":"compact"})");
  std::this_thread::sleep_for(100ms);
  auto call = world.start_reply();  // waits behind the start
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(world.bridge().invoke("stop"), nullptr);
  auto outcome = call.wait(30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, rejected("stopped"));
  EXPECT_EQ(prepare.wait(60s), std::optional<Outcome>(nullptr));
  EXPECT_TRUE(world.values().empty());
}

// The page sends a stop right behind the message; the reply's task may not
// have claimed its turn yet. Repeated, because the order is up to the threads.
TEST(Reply, AStopRightAfterTheMessageEndsTheTurn) {
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  // The answer's first piece waits long enough that only a stop that was
  // missed, not a busy machine's scheduling, lets it reach the page.
  world.script("sleep 2000\n" + event("late") + "hang\n");
  for (std::uint64_t channel = 1; channel <= 50; ++channel) {
    auto call = world.start_reply(channel);
    EXPECT_EQ(world.bridge().invoke("stop"), nullptr);
    ASSERT_EQ(call.wait(5s), std::optional<Outcome>(rejected("stopped"))) << "turn " << channel;
    EXPECT_TRUE(world.values(channel).empty());
  }
  // A stop with no reply on its way changes nothing for the next one.
  EXPECT_EQ(world.bridge().invoke("stop"), nullptr);
  world.script(event("next") + kDone);
  EXPECT_EQ(world.reply(99), nullptr);
}

TEST(Reply, OneTurnAtATime) {
  ChatWorld world;
  EXPECT_EQ(world.reply(), rejected("missing"));  // nothing prepared yet
  ASSERT_EQ(world.prepare(), nullptr);
  world.script(event("Hello") + "hang\n");
  auto first = world.start_reply(1);
  ASSERT_TRUE(world.bridge().channel(1)->wait_for(1, 5s));
  EXPECT_EQ(world.reply(2), rejected("busy"));
  EXPECT_EQ(world.prepare(), rejected("busy"));
  EXPECT_EQ(world.bridge().invoke("stop"), nullptr);
  EXPECT_EQ(first.wait(5s), std::optional<Outcome>(rejected("stopped")));
  // The slot is empty as soon as the turn has settled.
  world.script(event("next") + kDone);
  EXPECT_EQ(world.reply(3), nullptr);
}

TEST(Reply, ClosedChannel) {
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  world.script(event("Hello") + kDone);
  world.bridge().channel(1)->close();
  EXPECT_EQ(world.reply(1), rejected("closed"));
}

TEST(Reply, AServerThatGaveUpIsReplacedForTheNextTurn) {
  t::TempDir counter;
  ChatWorld crashing({{"DOUBLE_COUNTER", (counter.path() / "count").string()},
                      {"DOUBLE_CRASHES", "3"},
                      {"DOUBLE_CRASH_AFTER_MS", "1000"}});
  ASSERT_EQ(crashing.prepare(), nullptr);
  ASSERT_TRUE(t::eventually([&] { return crashing.log().find("giving up after the restart limit") != std::string::npos; },
                            10s));
  crashing.script(event("back") + kDone);
  EXPECT_EQ(crashing.reply(), nullptr);
  EXPECT_EQ(crashing.values(), (std::vector<nlohmann::json>{piece("back", 0), final_value(1)}));
  EXPECT_EQ(crashing.servers().size(), 4u);  // three crashed launches, then the new server
}

TEST(Reply, AStartThatFailsOnTheCardGoesOnOnTheProcessor) {
  contracts::Probe with_card;
  contracts::GpuReport card;
  card.name = "Radeon";
  card.excluded = false;
  card.vulkan_index = 0;
  card.budget = {24000, "test", contracts::ReadingStatus::measured};
  with_card.graphics = {card};
  const std::string all = std::to_string(setup::lookup("compact")->layers + 1);

  struct Case {
    const char* name;
    const char* crashes;
    Outcome prepared;
    std::string last_args;  // of the launch that serves
  };
  const Case cases[] = {
      {"the card works", "0", nullptr, ",-ngl," + all + "\n"},
      {"the card fails: once more on the processor", "1", Outcome("processor"), ",-ngl,0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir counter;
    ChatWorld world({{"DOUBLE_COUNTER", (counter.path() / "count").string()}, {"DOUBLE_CRASHES", c.crashes}});
    world.use_probe([&] { return with_card; });
    EXPECT_EQ(world.prepare(), c.prepared);
    const std::string log = world.log();
    EXPECT_NE(log.find(c.last_args), std::string::npos) << log;
    EXPECT_EQ(log.find("restart 2 of 2"), std::string::npos) << "one relaunch at most";
    world.script(event("here") + kDone);
    EXPECT_EQ(world.reply(), nullptr);
  }
}

TEST(Reply, AnotherProcessOnTheEnginePortGetsNeitherTokenNorMessage) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> env;
    bool share;  // beside the engine on its port, rather than before it
  };
  const Case cases[] = {
      {"binds the port before the engine", {"DOUBLE_LISTEN_AFTER_MS", "2000"}, false},
      {"listens beside the ready engine", {"DOUBLE_REUSEPORT", "1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWorld world({c.env});
    std::optional<t::Squatter> squatter;
    if (c.share) {
      ASSERT_EQ(world.prepare(), nullptr);
      squatter.emplace(world.file("record"), world.file("squatted"), t::Squatter::Mode::beside);
      ASSERT_TRUE(t::eventually([&] { return std::filesystem::exists(world.file("squatted")); }));
      auto out = world.start_reply(1, "my secret words").wait(30s);
      EXPECT_EQ(out, std::optional<Outcome>(rejected("connection")));
    } else {
      // The start moves to a new port at once and succeeds there.
      squatter.emplace(world.file("record"), world.file("squatted"));
      EXPECT_EQ(world.prepare(), nullptr);
      EXPECT_TRUE(std::filesystem::exists(world.file("squatted")));
    }
    ASSERT_TRUE(t::eventually([&] { return world.log().find("supervisor: another process") != std::string::npos; }));
    // The next launch gets a port of its own, and the message reaches it.
    world.script(event("safe") + kDone);
    auto out = world.start_reply(2, "my secret words").wait(30s);
    EXPECT_EQ(out, std::optional<Outcome>(nullptr));
    EXPECT_EQ(world.values(2), (std::vector<nlohmann::json>{piece("safe", 0), final_value(1)}));
    EXPECT_NE(world.requests().find("my secret words"), std::string::npos);
    const auto ports = world.ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], ports[1]);
    // Not one request reached the other process: no token, no message text.
    EXPECT_EQ(t::read_file(world.file("record")), "");
  }
}

TEST(Reply, AHungEngineIsReplacedAndTheNextMessageIsAnswered) {
  t::TempDir counter;
  // The first engine answers its readiness checks (two requests), then nothing.
  ChatWorld world({{"DOUBLE_COUNTER", (counter.path() / "count").string()}, {"DOUBLE_HANG_AT", "3"}});
  ASSERT_EQ(world.prepare(), nullptr);
  world.script(event("back") + kDone);
  const auto sent = std::chrono::steady_clock::now();
  auto first = world.start_reply(1).wait(60s);
  const auto interrupted = std::chrono::steady_clock::now();
  // The page shows its usual note for an interrupted reply.
  EXPECT_EQ(first, std::optional<Outcome>(rejected("connection")));
  EXPECT_TRUE(world.values(1).empty());
  EXPECT_LT(interrupted - sent, 30s);  // not the 90 s read limit
  EXPECT_EQ(world.reply(2), nullptr);  // waits for the relaunch instead of failing
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(world.values(2), (std::vector<nlohmann::json>{piece("back", 0), final_value(1)}));
  const auto servers = world.servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(t::process_alive(servers[0]));
  EXPECT_NE(world.log().find("supervisor: exited status=not answering; restart 1 of 2"), std::string::npos);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("hung engine: sent to interrupted %lld ms, interrupted to answered %lld ms\n",
              static_cast<long long>(ms(interrupted - sent)), static_cast<long long>(ms(answered - interrupted)));
}

TEST(Prepare, FailuresAndRestarts) {
  ChatWorld world;
  EXPECT_EQ(world.prepare("huge"), rejected("missing"));
  ASSERT_EQ(world.prepare(), nullptr);
  ASSERT_EQ(world.prepare(), nullptr);  // always a fresh server
  auto servers = world.servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(t::process_alive(servers[0]));
  EXPECT_TRUE(t::process_alive(servers[1]));

  EXPECT_EQ(world.prepare("nope"), rejected("missing"));  // checked before the engine is touched
  EXPECT_TRUE(t::process_alive(servers[1]));

  world.model_check(ReasonWord::fingerprint);
  EXPECT_EQ(world.prepare("extended"), rejected("fingerprint"));
  EXPECT_FALSE(t::process_alive(servers[1]));  // stopped before the check
  EXPECT_EQ(world.reply(), rejected("fingerprint"));  // the reply retries the same model
  world.model_check(std::nullopt);
  world.script(event("ok") + kDone);
  EXPECT_EQ(world.reply(), nullptr);
}

// An exception in an engine start is a fault of the program: its text is in
// the engine log, and the prepare or the reply that needed the start still
// settles, with "startup".
TEST(Prepare, AFaultInTheStartIsLoggedAndSettles) {
  ChatWorld world;
  world.session().use_launcher(Launcher{
      []() -> std::optional<std::filesystem::path> { throw std::runtime_error("no engine table"); },
      {}, {}, {}});
  EXPECT_EQ(world.prepare(), rejected("startup"));
  EXPECT_EQ(world.reply(), rejected("startup"));
  const std::string log = world.log();
  const std::string line = "velmora: engine start failed: no engine table\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;  // once per start
}

TEST(Session, QuittingStopsTheReplyThenTheServer) {
  ChatWorld world;
  ASSERT_EQ(world.prepare(), nullptr);
  world.script(event("Hello") + "hang\n");
  auto call = world.start_reply();
  ASSERT_TRUE(world.bridge().channel(1)->wait_for(1, 30s));
  world.session().shutdown();  // what the exit hook does
  EXPECT_EQ(call.wait(30s), std::optional<Outcome>(rejected("stopped")));
  for (const int pid : world.servers()) EXPECT_FALSE(t::process_alive(pid));
}

// Closing during an engine start must not wait for the start: it is cancelled
// at its next step, and no server outlives the shutdown.
TEST(Session, ShutdownCancelsAStartInProgress) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> server;
    bool slow_hash;      // the model check runs until it is told to stop
    std::size_t spawns;  // servers launched by the time of the shutdown
  };
  const Case cases[] = {
      {"a server that never answers", {{"DOUBLE_SILENT", "1"}}, false, 1},
      {"a server still loading", {{"DOUBLE_READY_AFTER_MS", "60000"}}, false, 1},
      {"hashing the model", {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> hashing = false;
    ChatWorld world(c.server);
    if (c.slow_hash) {
      world.session().use_launcher(Launcher{
          [] { return std::optional<std::filesystem::path>(t::double_program()); },
          [&hashing](const setup::Model&, const std::filesystem::path&,
                     const std::atomic<bool>& stop) -> std::expected<std::filesystem::path, ReasonWord> {
            hashing = true;
            while (!stop.load()) std::this_thread::sleep_for(5ms);
            return std::unexpected(ReasonWord::missing);
          },
          {},
          {}});
    }
    auto prepare = world.bridge().start("prepare", R"({"id":"compact"})");
    // Well inside the start: its server is up, or its model check is running.
    ASSERT_TRUE(t::eventually([&] { return world.servers().size() == c.spawns && (!c.slow_hash || hashing); }, 30s));
    const auto closed_at = std::chrono::steady_clock::now();
    world.session().shutdown();
    // Only a hang: waiting out the start would take its full minute.
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 30s);
    EXPECT_EQ(prepare.wait(30s), std::optional<Outcome>(rejected("startup")));
    const auto servers = world.servers();
    ASSERT_EQ(servers.size(), c.spawns);
    for (const int pid : servers) EXPECT_FALSE(t::process_alive(pid));
    // Nothing starts once closing.
    EXPECT_EQ(world.prepare(), rejected("startup"));
    EXPECT_EQ(world.servers().size(), c.spawns);
  }
}

}  // namespace
}  // namespace velmora::desktop::chat
