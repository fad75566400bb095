#include <gtest/gtest.h>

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
      // "length" before the allowed 1024 tokens: the context is full.
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"completion_tokens":467}})" "\n",
       "reason context"},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"completion_tokens":1024}})" "\n",
       "skip"},                                                                                 // the reply's own limit
      {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"completion_tokens":3}})" "\n", "skip"},
      // llama-server's stream counts the reply in its timings instead.
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"timings":{"predicted_n":462}})" "\n",
       "reason context"},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"timings":{"predicted_n":1024}})" "\n", "skip"},
      {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})" "\n", "skip"},            // no count: unknown
      {R"(data: {"choices":[]})" "\n", "skip"},
      {R"(data: {"choices":[{"delta":{"content":5}}]})" "\n", "skip"},
      {"data: [1,2]\n", "skip"},
      {"data: \"text\"\n", "skip"},
      {R"(data: {"choices":[{"delta":{"content":"caf\u00e9 \u2014 ok"}}]})" "\n",
       "piece 7 [caf\xc3\xa9 \xe2\x80\x94 ok]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_line(c.line, 7)), c.expected) << c.line;
}

TEST(RequestBody, CompactSortedWithIntegerForms) {
  const std::vector<Message> messages{{Role::user, "Hi \"there\"\n"}, {Role::assistant, "Hello"}};
  EXPECT_EQ(request_body(messages),
            R"({"max_tokens":1024,"messages":[{"content":"Hi \"there\"\n","role":"user"},)"
            R"({"content":"Hello","role":"assistant"}],"model":"local","seed":42,"stream":true,"temperature":0})");
  EXPECT_EQ(request_body({}),
            R"({"max_tokens":1024,"messages":[],"model":"local","seed":42,"stream":true,"temperature":0})");
}

TEST(ChatToken, MembersInRecordOrder) {
  EXPECT_EQ(contracts::to_ordered_json(ChatToken{"Hi", 3, false, {}}).dump(), R"({"text":"Hi","index":3,"done":false})");
  EXPECT_EQ(nlohmann::json(ChatToken{"", 2, true, {}}), (nlohmann::json{{"text", ""}, {"index", 2}, {"done", true}}));
}

}  // namespace
}  // namespace velmora::desktop::chat
