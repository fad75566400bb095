#include "chat/offload.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::desktop::chat {
namespace {

using contracts::GpuKind;
using contracts::GpuReport;
using contracts::Reading;
using contracts::ReadingStatus;

// The catalogue's two shapes: 1057 MiB of weights and 1792 MiB of cache in
// 28 blocks; 4795 MiB and 2304 MiB in 36.
constexpr std::uint64_t kCompactBytes = 1107409024, kCompactKv = 114688;
constexpr std::uint64_t kExtendedBytes = 5027784288, kExtendedKv = 147456;

TEST(Offload, LayersFollowTheCardsFreeMemory) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> free_mib;
    std::uint64_t bytes, kv_bytes;
    std::uint32_t layers, expected;
  };
  const Case cases[] = {
      {"no card", std::nullopt, kCompactBytes, kCompactKv, 28, 0},
      {"8 GB card, small model: all and the output layer", 7800, kCompactBytes, kCompactKv, 28, 29},
      {"8 GB card, large model: the share that fits", 7800, kExtendedBytes, kExtendedKv, 36, 30},
      {"4 GB card, small model", 4096, kCompactBytes, kCompactKv, 28, 26},
      {"4 GB card, large model", 4096, kExtendedBytes, kExtendedKv, 36, 13},
      {"24 GB card, large model", 24000, kExtendedBytes, kExtendedKv, 36, 37},
      // 90 % of 4304 is 3873: 1057 + 1792 + 1024 exactly.
      {"exactly enough for all", 4304, kCompactBytes, kCompactKv, 28, 29},
      {"one MiB less: one block stays behind", 4303, kCompactBytes, kCompactKv, 28, 27},
      {"nothing beyond the compute buffers", 1137, kCompactBytes, kCompactKv, 28, 0},
      {"less than a block", 1200, kExtendedBytes, kExtendedKv, 36, 0},
      {"a model without blocks", 24000, kCompactBytes, kCompactKv, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(card_layers(c.free_mib, c.bytes, c.kv_bytes, c.layers), c.expected);
  }
}

GpuReport card(std::string name, std::uint32_t index, bool excluded, std::optional<std::uint64_t> free_mib) {
  GpuReport g;
  g.name = std::move(name);
  g.vulkan_index = index;
  g.excluded = excluded;
  if (excluded) g.reason = "not used";
  g.kind = GpuKind::other;
  g.budget = Reading{free_mib, "test", excluded ? ReadingStatus::unread : ReadingStatus::measured};
  return g;
}

TEST(Offload, TheLaunchLineNamesTheCardAndLoadsTheBackendOnlyWhereOneIsUsed) {
  const setup::Model compact = setup::catalogue()[0];
  struct Case {
    const char* label;
    std::vector<GpuReport> graphics;
    std::vector<std::string> args;  // after the usual ones
    std::optional<std::vector<std::string>> fallback;
    std::vector<std::pair<std::string, std::string>> env;
    std::string device;  // as the log names it
  };
  const std::string all = std::to_string(compact.layers + 1);
  const std::pair<std::string, std::string> backend{"GGML_BACKEND_PATH", "bundle/Frameworks/ggml-vulkan.so"};
  const Case cases[] = {
      {"no device: the processor, said plainly", {}, {"-ngl", "0"}, std::nullopt, {}, "processor"},
      {"a software device only",
       {card("llvmpipe", 0, true, std::nullopt)}, {"-ngl", "0"}, std::nullopt, {}, "processor"},
      {"one card with room: processor as the fallback",
       {card("Radeon", 0, false, 24000)},
       {"-ngl", all},
       std::vector<std::string>{"-ngl", "0"},
       {backend},
       "Radeon (" + all + " layers)"},
      {"a card too small: said plainly, nothing to fall back from",
       {card("Radeon", 0, false, 512)}, {"-ngl", "0"}, std::nullopt, {}, "processor"},
      {"the engine is kept to the used card beside another device",
       {card("llvmpipe", 0, true, std::nullopt), card("Radeon", 1, false, 24000)},
       {"-ngl", all},
       std::vector<std::string>{"-ngl", "0"},
       {backend, {"GGML_VK_VISIBLE_DEVICES", "1"}},
       "Radeon (" + all + " layers)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    contracts::Probe probe;
    probe.graphics = c.graphics;
    engine::SupervisorConfig config;
    config.args = {"--offline"};
    config.dir = "bundle/Frameworks";
    config.env = {{"KEEP", "1"}};
    add_to_launch(offload_for(probe, compact), config);

    std::vector<std::string> args{"--offline"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(config.args, args);
    std::optional<std::vector<std::string>> fallback;
    if (c.fallback) {
      fallback = std::vector<std::string>{"--offline"};
      fallback->insert(fallback->end(), c.fallback->begin(), c.fallback->end());
    }
    EXPECT_EQ(config.fallback_args, fallback);
    EXPECT_EQ(config.env, (std::vector<std::pair<std::string, std::string>>{{"KEEP", "1"}}));
    EXPECT_EQ(config.card_env, c.env);
    EXPECT_EQ(config.device, c.device);
  }
}

}  // namespace
}  // namespace velmora::desktop::chat
