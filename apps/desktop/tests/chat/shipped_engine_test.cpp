#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "support.h"

namespace velmora::desktop::chat {
namespace {

using testing::ChatWorld;
namespace t = velmora::engine::testing;

// The build folder is the bundle root; test programs live in tests-bin/.
std::filesystem::path shipped_engine() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "llama-server";
}

// The shipped engine with the tiny real model; a build without either skips
// (which the test run counts as a failure).
class ShippedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "this build has no engine at " << program;
    if (!std::filesystem::exists(model)) GTEST_SKIP() << "no tiny model at " << model;
  }

  const std::filesystem::path program = shipped_engine();
  const std::filesystem::path model = std::filesystem::path(VELMORA_TEST_MODELS) / "stories260K.gguf";
};

TEST_F(ShippedEngine, RealReplyWithTheTinyModel) {
  ChatWorld world;
  world.use_engine(program, model);
  ASSERT_EQ(world.prepare(), nullptr) << world.log();
  const auto servers = world.servers();
  ASSERT_EQ(servers.size(), 1u);
  // Neither the token nor the port is on the command line, which every
  // local user can read.
  const std::string cmdline = t::read_file("/proc/" + std::to_string(servers[0]) + "/cmdline");
  for (const char* secret : {"--api-key", "--port", "--host"})
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  EXPECT_NE(cmdline.find("--model"), std::string::npos);

  // The tiny model never ends a story by itself: it writes until its
  // 512-token context is full, and the turn says so once the text is in.
  EXPECT_EQ(world.reply(), Outcome(std::unexpected(std::string("full")))) << world.log();
  const auto values = world.values();
  ASSERT_GE(values.size(), 2u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i]["index"], i);
    EXPECT_EQ(values[i]["done"], false);
    EXPECT_FALSE(values[i]["text"].get<std::string>().empty());
  }

  // A question longer than the context is refused before anything streams.
  std::string words;
  for (int i = 0; i < 300; ++i) words += "once upon a time ";
  auto refused = world.start_reply(2, words).wait(std::chrono::seconds(30));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, Outcome(std::unexpected(std::string("context"))));
  EXPECT_TRUE(world.values(2).empty());

  world.session().shutdown();
  EXPECT_FALSE(t::process_alive(servers[0]));
}

// An engine that stops answering altogether (here: every process of it
// stopped, so the kernel still accepts connections and nobody reads them).
TEST_F(ShippedEngine, AStoppedEngineIsReplaced) {
  ChatWorld world;
  world.use_engine(program, model);
  ASSERT_EQ(world.prepare(), nullptr) << world.log();
  const auto first = world.servers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(-first[0], SIGSTOP), 0);

  const auto sent = std::chrono::steady_clock::now();
  auto interrupted_turn = world.start_reply(1).wait(std::chrono::seconds(60));
  const auto interrupted = std::chrono::steady_clock::now();
  EXPECT_EQ(interrupted_turn, std::optional<Outcome>(std::unexpected(std::string("connection"))));
  // The new engine answers in full: the tiny model writes until its context is full.
  ASSERT_EQ(world.reply(2), Outcome(std::unexpected(std::string("full")))) << world.log();
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_GE(world.values(2).size(), 2u);
  EXPECT_FALSE(t::process_alive(first[0]));
  ASSERT_EQ(world.servers().size(), 2u);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("stopped engine: sent to interrupted %lld ms, interrupted to answered %lld ms\n",
              static_cast<long long>(ms(interrupted - sent)), static_cast<long long>(ms(answered - interrupted)));
  world.session().shutdown();
}

}  // namespace
}  // namespace velmora::desktop::chat
