#include "bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "support/bridge_harness.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeHarness;

// The words a command may reject with; a decoding failure must be none of them.
const std::set<std::string> reason_words = {
    "busy",    "missing", "storage", "fingerprint", "startup", "context",
    "connection", "empty", "closed", "stopped",  "runtime", "changed",
    "unknown", "memory",  "space",   "cancelled", "interrupted", "full", "blocked", "taken"};

bool is_bridge_failure(const Outcome& outcome) {
  return !outcome && !outcome.error().empty() && !reason_words.contains(outcome.error()) &&
         outcome.error() != BridgeHarness::timed_out;
}

// Every one of these must be refused by the bridge itself, before a body
// runs, through the application's real command table.
TEST(Arguments, MalformedCallsAreRefusedBeforeTheBody) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"inspect", "{}"},                                                   // channel absent
      {"inspect", R"({"progress":7})"},                                    // not a channel
      {"pull", R"({"offset":0,"progress":{"__channel":1}})"},              // id absent
      {"pull", R"({"id":1,"offset":0,"progress":{"__channel":1}})"},       // id not text
      {"pull", R"({"id":"compact","offset":-1,"progress":{"__channel":1}})"},   // negative
      {"pull", R"({"id":"compact","offset":1.5,"progress":{"__channel":1}})"},  // fraction
      {"pull", R"({"id":"compact","offset":"0","progress":{"__channel":1}})"},  // text
      {"pull", R"({"id":"compact","id":"extended","offset":0,"progress":{"__channel":1}})"},
      {"transfer", "{}"},
      {"transfer", R"({"action":"stop"})"},
      {"transfer", R"({"action":"Pause"})"},
      {"transfer", R"({"action":null})"},
      {"transfer", R"({"action":"pause","action":"pause"})"},
      {"prepare", R"({"id":null})"},
      {"prepare", R"([])"},
      {"prepare", R"({"id":"compact")"},                                   // not JSON
      {"reply", R"({"messages":[]})"},                                     // tokens absent
      {"reply", R"({"messages":[{"role":"system","content":"x"}],"tokens":{"__channel":1}})"},
      {"reply", R"({"messages":[{"role":"user"}],"tokens":{"__channel":1}})"},
      {"reply", R"({"messages":[{"role":"user","content":3}],"tokens":{"__channel":1}})"},
      {"reply",
       R"({"messages":[{"role":"user","content":"a","content":"b"}],"tokens":{"__channel":1}})"},
      {"reply", R"({"messages":{"role":"user","content":"x"},"tokens":{"__channel":1}})"},
      {"reply", R"({"messages":[],"tokens":{"__channel":1},"thinking":"no"})"},  // may be absent, not text
      {"reply", R"({"messages":[],"tokens":{"__channel":1},"thinking":null})"},
  };
  BridgeHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto outcome = h.invoke(c.command, c.args);
    EXPECT_TRUE(is_bridge_failure(outcome)) << (outcome ? outcome->dump() : outcome.error());
  }
  EXPECT_TRUE(h.channel(1)->values().empty());
}

// Probe commands with the real signatures show what a body receives.
TEST(Arguments, DecodedValuesReachTheBodyAndExtraMembersAreIgnored) {
  testing::RecordingChannel tokens;
  Bridge bridge;
  json seen;
  bridge.add_inline(
      "pull",
      [&](std::string id, std::uint64_t offset, ChannelPtr progress) -> Outcome {
        seen = {id, offset, progress != nullptr};
        return nullptr;
      },
      "id", "offset", "progress");
  bridge.add_inline(
      "reply",
      [&](std::vector<Message> messages, ChannelPtr) -> Outcome {
        seen = json::array();
        for (const auto& m : messages) seen.push_back({m.role == Role::user, m.content});
        return nullptr;
      },
      "messages", "tokens");
  bridge.add_inline("transfer", [&](Action a) -> Outcome { return static_cast<int>(a); }, "action");
  bridge.add_inline("stop", [&]() -> Outcome { return "ran"; });

  auto call = [&](std::string_view name, std::string_view args) {
    std::optional<Outcome> out;
    bridge.invoke(name, args, [&](std::uint64_t) { return ChannelPtr(&tokens, [](Channel*) {}); },
                  [&](Outcome o) { out = std::move(o); });
    return *out;
  };
  EXPECT_EQ(call("pull", R"({"id":"compact","offset":18446744073709551615,"progress":{"__channel":3},"x":1})"),
            Outcome(nullptr));
  EXPECT_EQ(seen, json({"compact", 18446744073709551615ull, true}));
  EXPECT_EQ(call("reply", R"({"messages":[{"role":"user","content":"hi","at":1},)"
                          R"({"content":"","role":"assistant"}],"tokens":{"__channel":1},"id":2})"),
            Outcome(nullptr));
  EXPECT_EQ(seen, json::parse(R"([[true,"hi"],[false,""]])"));
  EXPECT_EQ(call("transfer", R"({"action":"resume"})"), Outcome(1));
  EXPECT_EQ(call("transfer", R"({"action":"cancel","extra":{"action":1}})"), Outcome(2));
  for (auto args : {"", "null", "{}", R"({"anything":true})"}) {
    EXPECT_EQ(call("stop", args), Outcome("ran")) << args;
  }
}

TEST(Bridge, UnknownCommandIsRefusedOnce) {
  BridgeHarness h;
  for (auto name : {"Stop", "", "inspect ", "quit"}) {
    auto call = h.start(name, "{}");
    auto outcome = call.wait(5s);
    ASSERT_TRUE(outcome) << name;
    EXPECT_TRUE(is_bridge_failure(*outcome)) << name;
    EXPECT_EQ(outcome->error(), Bridge::unknown_command(name));
    EXPECT_EQ(call.settle_count(), 1);
  }
}

TEST(Bridge, InlineCommandsRunOnTheCallingThreadAndTasksDoNot) {
  BridgeHarness h;
  std::atomic<std::thread::id> inline_thread, task_thread;
  h.bridge().add_inline("where", [&]() -> Outcome {
    inline_thread = std::this_thread::get_id();
    return nullptr;
  });
  h.bridge().add_task("where_task", [&]() -> Outcome {
    task_thread = std::this_thread::get_id();
    return nullptr;
  });
  ASSERT_EQ(h.invoke("where"), Outcome(nullptr));
  ASSERT_EQ(h.invoke("where_task"), Outcome(nullptr));
  EXPECT_EQ(inline_thread.load(), std::this_thread::get_id());
  EXPECT_NE(task_thread.load(), std::this_thread::get_id());
  // The application's transfer and stop answer at once, on the caller.
  EXPECT_EQ(h.invoke("transfer", R"({"action":"pause"})", 0ms), Outcome(nullptr));
  EXPECT_EQ(h.invoke("stop", "{}", 0ms), Outcome(nullptr));
}

// A task blocked for as long as a download runs must not hold up others.
TEST(Bridge, ABlockedTaskDoesNotDelayTheNext) {
  BridgeHarness h;
  std::promise<void> release;
  auto released = release.get_future().share();
  h.bridge().add_task("download", [released]() -> Outcome {
    released.wait();
    return "done";
  });
  h.bridge().add_task("quick", []() -> Outcome { return "quick"; });
  std::vector<testing::PendingCall> downloads;
  for (int i = 0; i < 4; ++i) downloads.push_back(h.start("download", "{}"));
  EXPECT_EQ(h.invoke("quick", "{}", 10s), Outcome("quick"));
  EXPECT_FALSE(downloads[0].wait(0ms));
  release.set_value();
  for (auto& d : downloads) EXPECT_EQ(d.wait(10s), std::optional<Outcome>(Outcome("done")));
}

// A task whose thread cannot be made settles with the bridge's failure on
// the calling thread; its body never runs.
TEST(Bridge, ATaskWithoutAThreadSettlesWithAFailure) {
  Bridge bridge([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  bridge.add_task("work", [&]() -> Outcome {
    ran = true;
    return nullptr;
  });
  std::vector<Outcome> settled;
  bridge.invoke("work", "{}", [](std::uint64_t) -> ChannelPtr { return nullptr; },
                [&](Outcome outcome) { settled.push_back(std::move(outcome)); });
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_TRUE(is_bridge_failure(settled[0]));
  EXPECT_TRUE(settled[0].error().starts_with(Bridge::command_failed("could not start a thread: ")))
      << settled[0].error();
  EXPECT_FALSE(ran);
}

TEST(Bridge, ChannelValuesFromATaskArriveCompleteAndInOrderBeforeItSettles) {
  BridgeHarness h;
  h.bridge().add_task(
      "count",
      [](ChannelPtr out) -> Outcome {
        for (int i = 0; i < 10'000; ++i) {
          if (!out->send(i)) return std::unexpected(std::string("closed"));
        }
        return nullptr;
      },
      "out");
  ASSERT_EQ(h.invoke("count", R"({"out":{"__channel":4}})"), Outcome(nullptr));
  auto values = h.channel(4)->values();
  ASSERT_EQ(values.size(), 10'000u);
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(values[i], i);
}

}  // namespace
}  // namespace velmora::desktop
