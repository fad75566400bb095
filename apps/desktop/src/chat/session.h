// The engine session: the one owner of the running inference server. It
// remembers the catalogue model the user chose, starts llama-server for it,
// reuses a healthy server for every reply, starts a fresh one once the
// supervisor has given up, and stops it when Velmora ends. It also holds the
// stop handle of the running reply (the turn slot).
//
// Two locks, never nested: the turn slot lock (a check, a store or a
// trigger) and the engine lock (a whole engine start).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge.h"
#include "chat/stop_handle.h"
#include "reason_word.h"
#include "setup/model.h"
#include "tasks.h"
#include "velmora/contracts/probe.h"
#include "velmora/engine/supervisor.h"

namespace velmora::desktop::chat {

// How the session finds what it launches. The application's values use the
// checked engine shipped beside Velmora and the verified catalogue file;
// tests put a stand-in server here.
struct Launcher {
  // The engine executable after its components verified, or nothing.
  std::function<std::optional<std::filesystem::path>()> binary;
  // The model file once its digest matches, or missing, fingerprint,
  // storage. Gives up early once `stop` is set.
  std::function<std::expected<std::filesystem::path, ReasonWord>(
      const setup::Model&, const std::filesystem::path&, const std::atomic<bool>& stop)>
      verified;
  // Extra environment for the server (none in the application).
  std::vector<std::pair<std::string, std::string>> env;
  // The hardware at launch: which card the engine runs on and how much of
  // the model fits there. Unset: the processor only.
  std::function<contracts::Probe()> probe;
};

Launcher application_launcher();

// The engine's thread count (-t) for a model of this size on a computer with
// this many processor threads.
unsigned launch_threads(std::uintmax_t model_bytes, unsigned cores);

// The arguments the server gets after the model (the token, host and port
// travel in its environment).
std::vector<std::string> launch_args(unsigned threads);

// The supervisor settings for one engine start.
engine::SupervisorConfig launch_config(std::filesystem::path program, std::filesystem::path model,
                                       std::vector<std::pair<std::string, std::string>> env);

struct ChosenModel {
  const setup::Model* model = nullptr;
  std::filesystem::path models;  // the folder it was resolved against
};

// Guarded by the engine lock.
struct Local {
  std::optional<engine::Supervisor> supervisor;
  std::optional<ChosenModel> chosen;  // once set, only ever replaced
};

// The engine state, shared with the background tasks that start the engine
// so that a task keeps it alive after its command has ended. Any thread that
// holds `lock`; a start holds it throughout, so the main thread only ever
// tries it (running_model) or waits a bounded time (Session::shutdown).
struct Engine {
  std::timed_mutex lock;  // the engine lock
  Local local;
  Launcher launcher;
  // Set once Velmora is closing: a start in progress gives up at its next
  // step (hashing, launching, waiting for readiness) and none begins.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};

// What a reply needs to talk to the server: the bearer token and the model
// the server runs. The reply makes its own HTTP client.
struct ChatRequest {
  std::string token;
  const setup::Model* model = nullptr;  // a catalogue entry: lives as long as the program
  // Which launch serves (and on which port), the proof that a connection
  // reached it, and where to report that it went quiet.
  engine::ServerLink link;
  // The start on the graphics card failed: the engine runs on the processor.
  bool on_processor = false;
};

// Seconds without data from the server after which a reply gives up.
inline constexpr int kReadLimitSeconds = 90;

// How long shutdown waits for a cancelled start to let go of the engine: the
// server's stop grace (2 s) and a second for everything around it.
inline constexpr std::chrono::seconds kShutdownWait{3};

// Any thread; nothing here waits for an engine start except `shutdown`,
// which the exit hook calls on the main thread and which waits at most
// kShutdownWait, and `use_launcher`, called before any command. The starts
// themselves run on `workers()`.
class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Replaces how the engine is found and launched; call before any command.
  void use_launcher(Launcher launcher);

  // Stops a running or announced reply, cancels an engine start in
  // progress, then stops the server. Returns once the engine is gone, or
  // after a bounded wait for a start that will not end (the engine then
  // dies with the process). The chosen model is kept.
  void shutdown();

  // A reply call is announced when the page makes it, before its task runs,
  // so that a stop sent right after it is not lost. Returns its number.
  std::uint64_t announce_turn();

  // The turn slot: admits `stop` as the running reply unless one runs. A
  // reply announced as `announced` before the latest stop starts stopped.
  bool admit(const StopPtr& stop, std::uint64_t announced = 0);
  void release_turn();
  bool turn_running();
  void trigger_turn();

  // The catalogue id of the model a healthy server runs now, or nothing, also
  // while a start holds the engine (this never waits for one). A page loaded
  // again after its web process ended picks up this server without a start.
  std::optional<std::string> running_model();

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  // The blocking workers that run engine starts.
  Tasks& workers() { return workers_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::mutex turn_lock_;
  StopPtr turn_;
  std::uint64_t announced_ = 0;      // the latest announced reply
  std::uint64_t stopped_through_ = 0;  // replies announced up to here are stopped
  Tasks workers_{"velmora-engine"};
};

// Ensures a healthy server and builds the chat request. With `chosen`
// (from `prepare`) the running server is replaced first; without, the
// server for the chosen model is reused or started again. Blocks for a
// whole engine start: only on a blocking worker.
std::expected<ChatRequest, ReasonWord> connect(Engine& engine, std::optional<ChosenModel> chosen);

// Runs `connect` on a blocking worker and waits for it without holding any
// lock. Gives "startup" when the worker could not start or its start threw
// (the fault goes to the engine log), and "stopped" as soon as `stop` is
// triggered (the start itself then finishes on its worker).
std::expected<ChatRequest, ReasonWord> connect_on_worker(Session& session,
                                                          std::optional<ChosenModel> chosen,
                                                          const StopPtr& stop);

// The `prepare` command: starts the engine for the catalogue entry `id`.
// Resolves with null, or with "processor" when a start on the graphics card
// failed and the engine runs on the processor instead.
Outcome prepare(Session& session, std::string_view id);

// The `stop` command: triggers the running reply's stop handle, if any.
void stop_turn(Session& session);

}  // namespace velmora::desktop::chat
