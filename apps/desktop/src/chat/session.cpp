#include "chat/session.h"

#include <algorithm>
#include <thread>

#include "chat/fault_log.h"
#include "chat/model_check.h"
#include "chat/offload.h"
#include "setup/checked_engine.h"
#include "setup/folders.h"
#include "velmora/engine/log_line.h"
#include "velmora/probe/probe.h"

namespace velmora::desktop::chat {

namespace {

using namespace std::chrono_literals;

std::unexpected<ReasonWord> reason(ReasonWord word) { return std::unexpected(word); }

ChatRequest chat_request(const engine::Supervisor& supervisor, const setup::Model* model) {
  return ChatRequest{supervisor.token(), model, supervisor.link(), supervisor.on_fallback()};
}

}  // namespace

Launcher application_launcher() {
  return Launcher{
      [] { return setup::binary(); },
      [](const setup::Model& model, const std::filesystem::path& models, const std::atomic<bool>& stop) {
        return checked_model(model, models, &stop);
      },
      {},
      [] { return probe::collect(); }};
}

unsigned launch_threads(std::uintmax_t model_bytes, unsigned cores) {
  // A model this small is faster on one thread than on many: the work per
  // token is too little to share.
  if (model_bytes < 256u * 1024 * 1024) return 1;
  // A quarter of the processor's threads, and two where there are fewer.
  // Every worker must reach every barrier of every token, so one the
  // scheduler sets aside holds up all the others, and a desktop is never
  // idle: on an 8-thread machine under load, the 1.7B model generated 3.5
  // tokens a second with 2 workers, 1.0 with 6, and with 8 (llama.cpp's own
  // default) did not finish its run in 5 minutes (bench/README.md, "The
  // engine against the bandwidth ceiling").
  return std::max(1u, std::max(std::min(2u, cores), cores / 4));
}

std::vector<std::string> launch_args(unsigned threads) {
  // The model's own chat template through Jinja, so a turn can switch its
  // thinking off (chat_template_kwargs); its thinking stays inside the
  // streamed text, where the page sets it apart. The model is read, not
  // mapped: llama.cpp copies most weights into the layout its CPU kernels
  // want, and a mapped file's pages would stay resident beside that copy,
  // about doubling the engine's memory beyond what the catalogue's need
  // allows for. Velmora sets the context and the layers on the card itself
  // (offload.h), so the engine's own fitting to memory, a dry load of the
  // whole model before the real one, could change nothing and would only
  // add about a second to every start.
  return {"--offline",  "--jinja",     "--reasoning-format", "none", "--load-mode", "none",
          "--no-webui", "--no-mmproj", "--log-disable",      "-fit", "off",         "-c",
          std::to_string(setup::context_tokens),             "-np",  "1",           "-t",
          std::to_string(threads)};
}

engine::SupervisorConfig launch_config(std::filesystem::path program, std::filesystem::path model,
                                       std::vector<std::pair<std::string, std::string>> env) {
  engine::SupervisorConfig c;
  std::error_code size_error;
  const auto model_bytes = std::filesystem::file_size(model, size_error);
  c.args = launch_args(launch_threads(size_error ? 0 : model_bytes, std::thread::hardware_concurrency()));
  // ggml finds its CPU variants by listing the folder the engine runs in (as
  // well as its own): the bundle keeps them in Frameworks/. Starting there,
  // or beside an engine that has none, also keeps a library lying in
  // whatever folder Velmora was started from out of the engine.
  const auto frameworks = program.parent_path().parent_path() / "Frameworks";
  c.dir = std::filesystem::is_directory(frameworks) ? frameworks : program.parent_path();
  c.program = std::move(program);
  c.env = std::move(env);
  c.log_dir = engine::default_log_dir();
  c.model = std::move(model);
  // Every timing and limit is the supervisor's default.
  return c;
}

Session::Session() : engine_(std::make_shared<Engine>()) { engine_->launcher = application_launcher(); }

Session::~Session() = default;

void Session::use_launcher(Launcher launcher) {
  std::lock_guard lock(engine_->lock);
  engine_->launcher = std::move(launcher);
}

std::uint64_t Session::announce_turn() {
  std::lock_guard lock(turn_lock_);
  return ++announced_;
}

bool Session::admit(const StopPtr& stop, std::uint64_t announced) {
  std::lock_guard lock(turn_lock_);
  if (turn_) return false;
  turn_ = stop;
  // The page stopped this reply before its task got here.
  if (announced != 0 && announced <= stopped_through_) stop->trigger();
  return true;
}

void Session::release_turn() {
  std::lock_guard lock(turn_lock_);
  turn_.reset();
}

bool Session::turn_running() {
  std::lock_guard lock(turn_lock_);
  return turn_ != nullptr;
}

std::optional<std::string> Session::running_model() {
  std::unique_lock lock(engine_->lock, std::try_to_lock);
  if (!lock) return std::nullopt;
  const Local& local = engine_->local;
  if (!local.chosen || !local.supervisor || local.supervisor->status()) return std::nullopt;
  return std::string(local.chosen->model->id);
}

void Session::trigger_turn() {
  std::lock_guard lock(turn_lock_);
  if (turn_) turn_->trigger();  // the reply empties the slot when it ends
  stopped_through_ = announced_;
}

void Session::shutdown() {
  trigger_turn();
  // A start in progress sees this at its next step and stops its server
  // with the usual grace; one queued behind it never begins.
  engine_->closing->store(true);
  // Bounded: a cancelled start lets go of the lock within one grace period.
  // Should it not, the server still dies with the process (it is the child
  // of a thread of ours and goes with it).
  std::unique_lock lock(engine_->lock, std::defer_lock);
  if (!lock.try_lock_for(kShutdownWait)) return;
  engine_->local.supervisor.reset();
}

std::expected<ChatRequest, ReasonWord> connect(Engine& engine, std::optional<ChosenModel> chosen) {
  std::lock_guard lock(engine.lock);
  const std::atomic<bool>& closing = *engine.closing;
  Local& local = engine.local;
  if (chosen) {
    // Before any check, so a failure below leaves no server running and the
    // new model chosen.
    local.supervisor.reset();
    local.chosen = std::move(chosen);
  }
  if (local.supervisor && !local.supervisor->status()) return chat_request(*local.supervisor, local.chosen->model);
  // Closing: every step below looks at the flag, so a start in progress
  // ends at its next step.
  if (closing) return reason(ReasonWord::startup);

  const auto program = engine.launcher.binary();
  if (closing) return reason(ReasonWord::startup);
  if (!program) return reason(ReasonWord::missing);
  if (!local.chosen) return reason(ReasonWord::missing);
  auto model = engine.launcher.verified(*local.chosen->model, local.chosen->models, closing);
  if (closing) return reason(ReasonWord::startup);
  if (!model) return std::unexpected(model.error());
  auto config = launch_config(*program, *model, engine.launcher.env);
  config.cancel = engine.closing;
  add_to_launch(engine.launcher.probe ? offload_for(engine.launcher.probe(), *local.chosen->model) : std::nullopt,
                config);
  auto started = engine::Supervisor::start(std::move(config));
  // Another program holding the engine's port is no fault of the engine:
  // the page says which it was.
  if (!started) {
    return reason(started.error().kind == engine::ErrorKind::port_taken ? ReasonWord::taken : ReasonWord::startup);
  }
  local.supervisor.reset();  // a failed one, kept until now
  local.supervisor.emplace(std::move(*started));
  return chat_request(*local.supervisor, local.chosen->model);
}

std::expected<ChatRequest, ReasonWord> connect_on_worker(Session& session,
                                                          std::optional<ChosenModel> chosen,
                                                          const StopPtr& stop) {
  struct Slot {
    bool done = false;
    std::expected<ChatRequest, ReasonWord> result = std::unexpected(ReasonWord::startup);
  };
  auto slot = std::make_shared<Slot>();
  auto started = session.workers().spawn([engine = session.engine(), chosen = std::move(chosen), stop, slot] {
    std::expected<ChatRequest, ReasonWord> result = std::unexpected(ReasonWord::startup);
    try {
      result = connect(*engine, chosen);
    } catch (...) {
      log_current_exception("engine start");
    }
    stop->publish([&] {
      slot->result = std::move(result);
      slot->done = true;
    });
  });
  if (!started) {
    log_fault("engine start", started.error());
    return reason(ReasonWord::startup);
  }
  if (!stop->wait([&] { return slot->done; })) return reason(ReasonWord::stopped);
  std::expected<ChatRequest, ReasonWord> result = std::unexpected(ReasonWord::startup);
  stop->publish([&] { result = std::move(slot->result); });
  return result;
}

Outcome prepare(Session& session, std::string_view id) {
  // Nothing is reserved here: a reply admitted after this check waits for
  // the engine lock in its own connect.
  if (session.turn_running()) return std::unexpected(rejection(ReasonWord::busy));
  const setup::Model* model = setup::lookup(id);
  if (!model) return std::unexpected(rejection(ReasonWord::missing));
  auto models = setup::directory();
  if (!models) return std::unexpected(rejection(ReasonWord::storage));
  auto request = connect_on_worker(session, ChosenModel{model, *models}, std::make_shared<StopHandle>());
  if (!request) return std::unexpected(rejection(request.error()));
  if (request->on_processor) return "processor";
  return nullptr;
}

void stop_turn(Session& session) { session.trigger_turn(); }

}  // namespace velmora::desktop::chat
