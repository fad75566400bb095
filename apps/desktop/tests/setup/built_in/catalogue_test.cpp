// The catalogue a normal build of the application carries.
#include <gtest/gtest.h>

#include <string>

#include "setup/model.h"

namespace velmora::desktop::setup {
namespace {

TEST(BuiltInCatalogue, IsTheRealOne) {
  const auto models = catalogue();
  ASSERT_EQ(models.size(), 2u);
  struct Expected {
    const char* id;
    const char* url;
    std::uint64_t need;
  };
  const Expected expected[] = {
      {"compact",
       "https://huggingface.co/mradermacher/Qwen3-1.7B-abliterated-GGUF/resolve/"
       "ef85d5f367b9b49842f0ab88faf07e35d6dfa505/Qwen3-1.7B-abliterated.Q4_K_M.gguf",
       4641},
      {"extended",
       "https://huggingface.co/bartowski/mlabonne_Qwen3-8B-abliterated-GGUF/resolve/"
       "0e66e6f836c802246b69941780ec8ef32670dc09/mlabonne_Qwen3-8B-abliterated-Q4_K_M.gguf",
       8891},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(models[i].id, expected[i].id);
    EXPECT_EQ(models[i].url, expected[i].url);
    EXPECT_EQ(models[i].need(), expected[i].need);
    // The publisher's sampling for each mode, and a fresh seed every turn.
    const auto same = [](const built_in::Sampling& a, const built_in::Sampling& b) {
      return a.temperature == b.temperature && a.top_p == b.top_p && a.top_k == b.top_k && a.min_p == b.min_p;
    };
    EXPECT_TRUE(same(models[i].thinking, {0.6, 0.95, 20, 0}));
    EXPECT_TRUE(same(models[i].direct, {0.7, 0.8, 20, 0}));
    EXPECT_FALSE(models[i].seed.has_value());
    // Every built-in entry makes a valid download request.
    EXPECT_EQ(models[i].request("/models").dest.filename(), models[i].file_name());
  }
  const fetch::Settings& s = download_settings();
  EXPECT_EQ(s.policy.hub_base, "https://huggingface.co/");
  EXPECT_EQ(s.policy.delivery_prefixes,
            (std::vector<std::string>{"https://us.aws.cdn.hf.co/", "https://cas-bridge.xethub.hf.co/"}));
  EXPECT_TRUE(s.ca_file.empty());
  EXPECT_EQ(s.stall_limit, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velmora::desktop::setup
