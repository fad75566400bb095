#include "call_message.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(CallMessage, EveryCallWithAReadableIdGetsANameOrARefusal) {
  struct Case {
    const char* what;
    std::string message;
    std::optional<std::uint64_t> id;  // nothing: no answer can be addressed
    std::optional<std::string> name;  // nothing: refused as unreadable
    std::string_view args;
  };
  using std::nullopt;
  const Case cases[] = {
      {"a plain call", "7\n\"inspect\"\n{\"progress\":{\"__channel\":1}}", 7, "inspect",
       "{\"progress\":{\"__channel\":1}}"},
      {"a name with a surrogate pair", "8\n\"a\\ud83d\\ude00\"\n{}", 8, "a\xF0\x9F\x98\x80", "{}"},
      {"a lone high surrogate", "9\n\"pre\\ud800pare\"\n{}", 9, nullopt, {}},
      {"a lone low surrogate", "10\n\"\\udc00\"\n{}", 10, nullopt, {}},
      {"a name that is a number", "11\n7\n{}", 11, nullopt, {}},
      {"a name that is not JSON", "12\ninspect\n{}", 12, nullopt, {}},
      {"no arguments line", "13\n\"inspect\"", 13, nullopt, {}},
      {"an id alone", "14", 14, nullopt, {}},
      {"no id", "\n\"inspect\"\n{}", nullopt, nullopt, {}},
      {"an id of 0", "0\n\"inspect\"\n{}", nullopt, nullopt, {}},
      {"an id with a sign", "+5\n\"inspect\"\n{}", nullopt, nullopt, {}},
      {"an id past 64 bits", "18446744073709551616\n\"inspect\"\n{}", nullopt, nullopt, {}},
      {"an id with text after it", "5x\n\"inspect\"\n{}", nullopt, nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto call = read_call(c.message);
    ASSERT_EQ(call.has_value(), c.id.has_value());
    if (!call) continue;
    EXPECT_EQ(call->id, *c.id);
    if (c.name) {
      ASSERT_TRUE(call->name.has_value()) << call->name.error();
      EXPECT_EQ(*call->name, *c.name);
      EXPECT_EQ(call->args, c.args);
    } else {
      EXPECT_EQ(call->name, std::unexpected(std::string(unreadable_name)));
    }
  }
}

}  // namespace
}  // namespace velmora::desktop
