#include <gtest/gtest.h>

#include <set>

#include "chat/reply.h"

namespace velmora::desktop::chat {
namespace {

using contracts::ChatToken;

std::string describe(const Line& line) {
  if (std::holds_alternative<Skip>(line)) return "skip";
  if (const auto* r = std::get_if<Reason>(&line)) return "reason " + std::string(to_text(r->word));
  const auto& t = std::get<ChatToken>(line);
  return (t.done ? "done " : "piece ") + std::to_string(t.index) + " [" + t.text + "]";
}

TEST(ParseLine, EveryKindOfLine) {
  const std::string piece = R"({"choices":[{"delta":{"content":"Hi"},"index":0}]})";
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {"data: " + piece + "\n", "piece 7 [Hi]"},
      {"data:" + piece + "\n", "piece 7 [Hi]"},                  // no space after the colon
      {"data: " + piece + "\r\n", "piece 7 [Hi]"},               // CR LF
      {"  data: " + piece + "  \n", "piece 7 [Hi]"},
      {"data: [DONE]\n", "done 7 []"},
      {"data:[DONE]\r\n", "done 7 []"},
      {"\n", "skip"},                                            // blank
      {"\r\n", "skip"},
      {": keep-alive\n", "skip"},                                // comment
      {"event: message\n", "skip"},
      {"id: 3\n", "skip"},
      {"retry: 100\n", "skip"},
      {"Data: " + piece + "\n", "skip"},                         // prefix is case-sensitive
      {"data: \xff\xfe\n", "reason connection"},                 // invalid UTF-8
      {"data: {\"choices\":\n", "reason connection"},            // invalid JSON
      {"data: " + piece + " x\n", "reason connection"},          // trailing characters
      {"data: {\"error\":{\"message\":\"boom\"}}\n", "reason connection"},
      {"data: {\"error\":null}\n", "reason connection"},
      {R"(data: {"choices":[{"delta":{"role":"assistant","content":null}}]})" "\n", "skip"},  // role only
      {R"(data: {"choices":[{"delta":{"content":""}}]})" "\n", "skip"},                       // empty
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n", "skip"},
      // "length": the reply ran out of room, however many tokens it wrote.
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"completion_tokens":467}})" "\n",
       "reason full"},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})" "\n", "reason full"},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":3}})" "\n", "skip"},
      {R"(data: {"choices":[]})" "\n", "skip"},
      {R"(data: {"choices":[{"delta":{"content":5}}]})" "\n", "skip"},
      {"data: [1,2]\n", "skip"},
      {"data: \"text\"\n", "skip"},
      {R"(data: {"choices":[{"delta":{"content":"caf\u00e9 \u2014 ok"}}]})" "\n",
       "piece 7 [caf\xc3\xa9 \xe2\x80\x94 ok]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_line(c.line, 7)), c.expected) << c.line;
}

// The catalogue's two kinds of entry: a reasoning model with its publisher's
// values for each mode and no fixed seed, and a test model with greedy
// decoding and a fixed seed.
const setup::built_in::Entry kReasoning{"compact", "Reasoning", "", "", 0, 0, 28, {0.6, 0.95, 20, 0},
                                        {0.7, 0.8, 20, 0}, std::nullopt};
const setup::built_in::Entry kFixed{"extended", "Fixed", "", "", 0, 0, 36, {0, 1, 0, 0}, {0, 1, 0, 0}, 42u};

TEST(RequestBody, CompactSortedWithIntegerForms) {
  const std::vector<Message> messages{{Role::user, "Hi \"there\"\n"}, {Role::assistant, "Hello"}};
  EXPECT_EQ(request_body(messages, turn_settings(kFixed, true)),
            R"({"chat_template_kwargs":{"enable_thinking":true},"max_tokens":16384,)"
            R"("messages":[{"content":"Hi \"there\"\n","role":"user"},{"content":"Hello","role":"assistant"}],)"
            R"("min_p":0,"model":"local","seed":42,"stream":true,"temperature":0,"top_k":0,"top_p":1})");
  EXPECT_EQ(request_body({}, turn_settings(kFixed, true)),
            R"({"chat_template_kwargs":{"enable_thinking":true},"max_tokens":16384,"messages":[],)"
            R"("min_p":0,"model":"local","seed":42,"stream":true,"temperature":0,"top_k":0,"top_p":1})");
}

// Each entry in each mode, sent twice as "Try again" does: the sampling
// members carry the entry's values for the mode, and only an entry without a
// fixed seed gets a new one for the second turn.
TEST(RequestBody, SamplingAndSeedPerEntryAndMode) {
  struct Case {
    const setup::built_in::Entry* entry;
    bool thinking;
    double temperature, top_p;
    int top_k;
  };
  const Case cases[] = {
      {&kReasoning, true, 0.6, 0.95, 20},
      {&kReasoning, false, 0.7, 0.8, 20},
      {&kFixed, true, 0, 1, 0},
      {&kFixed, false, 0, 1, 0},
  };
  const std::vector<Message> messages{{Role::user, "Why is the sky blue?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry->name) + (c.thinking ? " thinking" : " direct"));
    std::set<std::uint32_t> seeds;
    for (int turn = 0; turn < 2; ++turn) {
      const auto body = nlohmann::json::parse(request_body(messages, turn_settings(*c.entry, c.thinking)));
      EXPECT_EQ(body["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", c.thinking}}));
      EXPECT_EQ(body["temperature"].get<double>(), c.temperature);
      EXPECT_EQ(body["top_p"].get<double>(), c.top_p);
      EXPECT_EQ(body["top_k"], c.top_k);
      EXPECT_EQ(body["min_p"], 0);
      EXPECT_EQ(body["max_tokens"], 16384);
      ASSERT_TRUE(body["seed"].is_number_unsigned());
      // 0xFFFFFFFF would ask the engine to choose: the seed is always ours.
      EXPECT_LT(body["seed"].get<std::uint64_t>(), 0xFFFFFFFFull);
      seeds.insert(body["seed"].get<std::uint32_t>());
    }
    if (c.entry->seed) {
      EXPECT_EQ(seeds, std::set<std::uint32_t>{*c.entry->seed});
    } else {
      EXPECT_EQ(seeds.size(), 2u) << "the same seed twice: the retry repeats the reply";
    }
  }
}

TEST(ChatToken, MembersInRecordOrder) {
  EXPECT_EQ(contracts::to_ordered_json(ChatToken{"Hi", 3, false}).dump(), R"({"text":"Hi","index":3,"done":false})");
  EXPECT_EQ(nlohmann::json(ChatToken{"", 2, true}), (nlohmann::json{{"text", ""}, {"index", 2}, {"done", true}}));
}

}  // namespace
}  // namespace velmora::desktop::chat
