// A chat test's world: temporary data and state folders, the stand-in
// server as the engine, and the real bridge with the six commands.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <string>

#include "chat/session.h"
#include "engine_double.h"
#include "support/bridge_harness.h"

namespace velmora::desktop::chat::testing {

namespace t = velmora::engine::testing;

class ChatWorld {
 public:
  // `env` goes to the stand-in server; its script and request log are set.
  explicit ChatWorld(std::initializer_list<std::pair<std::string, std::string>> server_env = {}) {
    std::vector<std::pair<std::string, std::string>> env(server_env);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    env.emplace_back("DOUBLE_SCRIPT", script_path().string());
    env.emplace_back("DOUBLE_REQUESTS", (dir_.path() / "requests").string());
    t::write_file(model_path(), "gguf");
    t::write_file(script_path(), "");
    harness_ = std::make_unique<desktop::testing::BridgeHarness>();
    harness_->state().session.use_launcher(Launcher{
        [] { return std::optional<std::filesystem::path>(t::double_program()); },
        [this](const setup::Model&, const std::filesystem::path&,
               const std::atomic<bool>&) -> std::expected<std::filesystem::path, ReasonWord> {
          if (verified_) return std::unexpected(*verified_);
          return model_path();
        },
        std::move(env),
        {}});
  }
  ChatWorld(const ChatWorld&) = delete;
  ChatWorld& operator=(const ChatWorld&) = delete;
  ~ChatWorld() {
    harness_.reset();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }

  // Launches `program` with `model` instead of the stand-in server.
  void use_engine(std::filesystem::path program, std::filesystem::path model) {
    harness_->state().session.use_launcher(Launcher{
        [program] { return std::optional<std::filesystem::path>(program); },
        [model](const setup::Model&, const std::filesystem::path&, const std::atomic<bool>&)
            -> std::expected<std::filesystem::path, ReasonWord> { return model; },
        {},
        {}});
  }

  // The hardware the next engine start sees.
  void use_probe(std::function<contracts::Probe()> probe) {
    Engine& engine = *session().engine();
    std::lock_guard lock(engine.lock);
    engine.launcher.probe = std::move(probe);
  }

  desktop::testing::BridgeHarness& bridge() { return *harness_; }
  Session& session() { return harness_->state().session; }

  // What the stream of the next reply is (see the stand-in's script commands).
  void script(const std::string& text) { t::write_file(script_path(), text); }
  // The model check fails with `reason`; nothing: it passes.
  void model_check(std::optional<ReasonWord> reason) { verified_ = reason; }

  std::string requests() const { return t::read_file(dir_.path() / "requests"); }
  std::string log() const { return t::read_file(dir_.path() / "state/velmora/logs/llama-server.log"); }
  std::filesystem::path model_path() const { return dir_.path() / "model.gguf"; }
  // A file of this test's own folder.
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  // The port of every server launched so far.
  std::vector<int> ports() const {
    std::vector<int> out;
    const std::string text = log();
    static const std::regex spawn(R"(supervisor: spawn pid=\d+ port=(\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), spawn), end; it != end; ++it) {
      out.push_back(std::stoi((*it)[1]));
    }
    return out;
  }

  // Process ids of every server launched so far.
  std::vector<int> servers() const {
    std::vector<int> pids;
    const std::string text = log();
    static const std::regex spawn(R"(supervisor: spawn pid=(\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), spawn), end; it != end; ++it) {
      pids.push_back(std::stoi((*it)[1]));
    }
    return pids;
  }

  Outcome prepare(const std::string& id = "compact") {
    return harness_->invoke("prepare", R"({"id":")" + id + R"("})");
  }
  desktop::testing::PendingCall start_reply(std::uint64_t channel = 1, const std::string& text = "hi") {
    return harness_->start("reply", R"({"messages":[{"role":"user","content":")" + text +
                                        R"("}],"tokens":{"__channel":)" + std::to_string(channel) + "}}");
  }
  Outcome reply(std::uint64_t channel = 1) {
    auto out = start_reply(channel).wait(std::chrono::seconds(30));
    return out ? *out : std::unexpected(std::string("test: reply did not settle"));
  }
  std::vector<nlohmann::json> values(std::uint64_t channel = 1) { return harness_->channel(channel)->values(); }

 private:
  std::filesystem::path script_path() const { return dir_.path() / "script"; }

  t::TempDir dir_;
  std::optional<ReasonWord> verified_;
  std::unique_ptr<desktop::testing::BridgeHarness> harness_;
};

inline nlohmann::json piece(const std::string& text, int index) {
  return {{"text", text}, {"index", index}, {"done", false}};
}
inline nlohmann::json final_value(int index) { return {{"text", ""}, {"index", index}, {"done", true}}; }

inline std::string event(const std::string& text) {
  return R"(event {"choices":[{"delta":{"content":")" + text + R"("},"index":0}]})" "\n";
}

}  // namespace velmora::desktop::chat::testing
