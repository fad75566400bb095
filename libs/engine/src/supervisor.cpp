#include "velmora/engine/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "velmora/engine/http.h"
#include "velmora/engine/listener.h"
#include "velmora/engine/live.h"
#include "velmora/engine/log_line.h"

namespace velmora::engine {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct SupervisorShared {
  enum class State { starting, ready, failed };

  std::mutex mutex;
  // Signalled on ready, on failed, when the serving launch changes and when
  // supervision ends.
  std::condition_variable changed;
  State state = State::starting;
  Error error;
  std::uint64_t serving = 0;  // the launch now serving, 0 for none
  pid_t serving_pid = 0;
  // The port of the current launch: another process that takes it sends
  // the next launch to a new one.
  std::uint16_t port = 0;
  bool ended = false;  // the supervision thread is done
  // The launch a client asked to have checked now, 0 for none.
  std::atomic<std::uint64_t> suspected{0};
  nanoseconds wait_limit{0};
  // The thread body itself ended abnormally (not just supervision failing).
  std::atomic<bool> abnormal{false};
  // Launches now get the fallback arguments.
  std::atomic<bool> fallback{false};
};

namespace {

constexpr nanoseconds kSlice = 20ms;
constexpr nanoseconds kMaxRequest = 1s;
constexpr nanoseconds kHungGrace = 200ms;
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kChatPing =
    R"({"model":"local","messages":[{"role":"user","content":"ping"}],"max_tokens":1})";
constexpr std::string_view kCompletionPath = "/completion";
constexpr std::string_view kCompletionPing = R"({"prompt":"ping","n_predict":1,"max_tokens":1})";

Error failure(std::string message) { return Error{ErrorKind::failure, std::move(message)}; }
Error internal(std::string message) { return Error{ErrorKind::internal, std::move(message)}; }

nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  if (a.count() > std::numeric_limits<nanoseconds::rep>::max() - b.count()) return nanoseconds::max();
  return a + b;
}

nanoseconds saturating_mul(nanoseconds a, std::uint64_t factor) {
  if (factor != 0 && static_cast<std::uint64_t>(a.count()) >
                         static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max()) / factor) {
    return nanoseconds::max();
  }
  return nanoseconds(a.count() * static_cast<nanoseconds::rep>(factor));
}

std::uint64_t effective_factor(const SupervisorConfig& c) { return std::max<std::uint32_t>(c.backoff_factor, 1); }

// True when a stop was asked for; checks every 20 ms.
bool wait_for_stop(const std::atomic<bool>& stop, nanoseconds duration) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= duration) return stop.load();
    if (stop.load()) return true;
    std::this_thread::sleep_for(std::min<nanoseconds>(duration - elapsed, kSlice));
  }
}

void mark_failed(SupervisorShared& shared, Error error) {
  {
    std::lock_guard lock(shared.mutex);
    shared.state = SupervisorShared::State::failed;
    shared.error = std::move(error);
    shared.serving = 0;
    shared.serving_pid = 0;
  }
  shared.changed.notify_all();
}

void set_serving(SupervisorShared& shared, std::uint64_t launch, pid_t pid) {
  {
    std::lock_guard lock(shared.mutex);
    shared.serving = launch;
    shared.serving_pid = pid;
  }
  shared.changed.notify_all();
}

struct Context {
  SupervisorConfig config;
  std::shared_ptr<SupervisorShared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  SharedLogPtr log;
  std::uint16_t port = 0;
  std::string token;
  std::string log_path;
  std::uint32_t restarts = 0;  // over the whole life of the supervisor
  std::uint64_t launches = 0;

  bool stopping() const { return stop->load(); }
};

struct PhaseEnd {
  enum class Kind { ready, crash, stop, failure, taken } kind;
  std::string exit;  // crash: the exit description
  Error error;       // failure
};

enum class Ping { retry, ready, rejected, unauthenticated, impostor, unprovable };

struct PingResult {
  Ping ping = Ping::retry;
  std::uint16_t status = 0;  // unauthenticated: what the server answered
  std::string detail;        // unprovable: why
};

// The admission check of every request to the server: the connection is
// open, and nothing has been sent yet. Whatever listens on the port must be
// the server that was spawned, or it gets nothing (not the token, not a
// message); the verdict says which refusal it was.
struct Proof {
  const Context& c;
  SupervisedChild& server;
  std::optional<Ping> verdict;
  std::string detail;

  Admit admit() {
    return [this]() -> std::expected<void, IoError> {
      auto who = who_listens(c.port, server.pid());
      if (who && *who == Listening::foreign && settled_exit()) {
        return std::unexpected(io_error(std::errc::connection_reset, "the server has exited"));
      }
      if (who && *who == Listening::owned) return {};
      if (!who) {
        verdict = Ping::unprovable;
        detail = who.error();
      } else if (*who == Listening::foreign) {
        verdict = Ping::impostor;
      }
      return std::unexpected(io_error(std::errc::permission_denied, "the listener is not the spawned server"));
    };
  }

  // A server on its way out has let go of its files a moment before its
  // listener is gone: that is a crash (found by the exit poll), not an
  // impostor. Gives it 100 ms to finish exiting.
  bool settled_exit() {
    for (int i = 0; i < 5; ++i) {
      if (auto status = server.try_wait(); !status || *status) return true;
      std::this_thread::sleep_for(kSlice);
    }
    return false;
  }
};

bool has_marker(const std::string& body) {
  for (std::string_view m : {"\"choices\"", "\"tokens_predicted\"", "\"completion_tokens\""}) {
    if (body.find(m) != std::string::npos) return true;
  }
  return false;
}

PingResult ping(const Context& c, SupervisedChild& server, nanoseconds timeout) {
  const auto address = loopback(c.port);
  const std::optional<std::string> token = c.token;
  Proof proof{c, server, std::nullopt, {}};
  const Admit admit = proof.admit();
  auto refused = [&] { return PingResult{*proof.verdict, 0, proof.detail}; };
  std::string_view path = kChatPath, body = kChatPing;
  auto answer = post(address, path, token, body, timeout, admit, c.stop.get());
  if (proof.verdict) return refused();
  if (!answer) return {};
  if (answer->status == 401 || answer->status == 403) return {Ping::rejected, 0, {}};
  if (answer->status == 404) {
    path = kCompletionPath;
    body = kCompletionPing;
    answer = post(address, path, token, body, timeout, admit, c.stop.get());
    if (proof.verdict) return refused();
    if (!answer) return {};
    if (answer->status == 401 || answer->status == 403) return {Ping::rejected, 0, {}};
  }
  if (answer->status != 200 || !has_marker(answer->body)) return {};
  // The server must also refuse the same call without the token, or it is
  // not protecting anything.
  auto bare = post(address, path, std::nullopt, body, timeout, admit, c.stop.get());
  if (proof.verdict) return refused();
  if (!bare) return {};
  if (bare->status == 401 || bare->status == 403) return {Ping::ready, 0, {}};
  return {Ping::unauthenticated, bare->status, {}};
}

// Someone else holds the port: it gets nothing more and the launch is over.
PhaseEnd impostor(const Context& c, Live* live, nanoseconds grace) {
  if (live) live->stop(grace);
  log_line(*c.log, "supervisor: another process is listening on 127.0.0.1:" + std::to_string(c.port) +
                       "; nothing was sent to it");
  return {PhaseEnd::Kind::taken, {}, {}};
}

PhaseEnd unprovable(const Context& c, Live* live, const std::string& detail) {
  if (live) live->stop(c.config.stop_grace);
  return {PhaseEnd::Kind::failure, {},
          failure("could not tell which process listens on 127.0.0.1:" + std::to_string(c.port) + ": " + detail)};
}

PhaseEnd readiness(const Context& c, std::unique_ptr<Live>& live) {
  const auto& cfg = c.config;
  const auto deadline = std::chrono::steady_clock::now() + cfg.ready_timeout;
  const nanoseconds pause = cfg.poll_interval == 0ns ? kSlice : cfg.poll_interval;
  auto fail = [&](std::string message) {
    live->stop(cfg.stop_grace);
    return PhaseEnd{PhaseEnd::Kind::failure, {}, failure(std::move(message))};
  };
  for (;;) {
    if (c.stopping()) return {PhaseEnd::Kind::stop, {}, {}};
    auto exited = live->child().poll_exit();
    if (!exited) return fail("failed to wait for llama-server: " + exited.error().message);
    if (*exited) {
      std::string description = (*exited)->text();
      live.reset();
      return {PhaseEnd::Kind::crash, std::move(description), {}};
    }
    const auto now = std::chrono::steady_clock::now();
    const nanoseconds remaining = now < deadline ? deadline - now : 0ns;
    if (remaining == 0ns) {
      const double seconds = std::chrono::duration<double>(cfg.ready_timeout).count();
      char within[64];
      std::snprintf(within, sizeof within, "%.1f", seconds);
      return fail("llama-server did not answer an inference call on 127.0.0.1:" + std::to_string(c.port) +
                  " within " + within + "s. log: " + c.log_path);
    }
    const PingResult result = ping(c, live->child(), std::min(remaining, kMaxRequest));
    switch (result.ping) {
      case Ping::ready: return {PhaseEnd::Kind::ready, {}, {}};
      case Ping::impostor: return impostor(c, live.get(), 0ns);  // it never served: nothing to wind down
      case Ping::unprovable: return unprovable(c, live.get(), result.detail);
      case Ping::rejected: return fail("llama-server rejected the per-launch bearer token");
      case Ping::unauthenticated:
        return fail("llama-server accepted a request without the bearer token (HTTP " +
                    std::to_string(result.status) + "). log: " + c.log_path);
      case Ping::retry: break;
    }
    if (wait_for_stop(*c.stop, std::min(remaining, pause))) return {PhaseEnd::Kind::stop, {}, {}};
  }
}

enum class Health { alive, silent, impostor, stopped };

// Asks the ready server for /health (upstream and the shipped engine both
// answer it without a token, and at once even while a long prompt is being
// evaluated). Any answer at all shows the server alive; no first byte within
// `health_timeout`, a refused or a dropped connection shows it is not.
Health check_health(const Context& c, SupervisedChild& server) {
  Proof proof{c, server, std::nullopt, {}};
  auto answer = first_answer(loopback(c.port), "/health", c.config.health_timeout, [&] { return c.stopping(); },
                             proof.admit());
  if (c.stopping()) return Health::stopped;
  if (proof.verdict == Ping::impostor) return Health::impostor;
  return answer ? Health::alive : Health::silent;
}

enum class AfterCrash { restart, give_up, stopped };

AfterCrash after_crash(Context& c, const std::string& exit, Error* error) {
  if (c.stopping()) return AfterCrash::stopped;
  const auto& cfg = c.config;
  if (c.restarts < cfg.max_restarts) {
    ++c.restarts;
    nanoseconds backoff = cfg.restart_backoff;
    for (std::uint32_t i = 1; i < c.restarts; ++i) backoff = saturating_mul(backoff, effective_factor(cfg));
    log_line(*c.log, "supervisor: exited status=" + exit + "; restart " + std::to_string(c.restarts) + " of " +
                         std::to_string(cfg.max_restarts) + " in " + format_duration(backoff));
    if (cfg.fallback_args && !c.shared->fallback.exchange(true)) {
      log_line(*c.log, "supervisor: the next launch uses the fallback arguments");
    }
    return wait_for_stop(*c.stop, backoff) ? AfterCrash::stopped : AfterCrash::restart;
  }
  log_line(*c.log, "supervisor: giving up after the restart limit");
  *error = failure("llama-server crashed and was restarted " + std::to_string(cfg.max_restarts) +
                   " times (last exit status: " + exit + "). log: " + c.log_path);
  return AfterCrash::give_up;
}

std::expected<std::uint16_t, std::string> reserve_port();

// A port taken by someone else is left to them: the next launch goes at once
// to a new port, as a restart, so a process that follows every new port
// still ends the start within the restart limit.
std::expected<void, Error> move_port(Context& c) {
  const std::uint16_t taken = c.port;
  if (c.restarts >= c.config.max_restarts) {
    log_line(*c.log, "supervisor: giving up after the restart limit");
    return std::unexpected(Error{ErrorKind::port_taken, "another process is listening on 127.0.0.1:" +
                                                            std::to_string(taken) +
                                                            " in place of llama-server. log: " + c.log_path});
  }
  auto port = reserve_port();
  if (!port) return std::unexpected(failure("could not reserve a free port on 127.0.0.1: " + port.error()));
  ++c.restarts;
  c.port = *port;
  {
    std::lock_guard lock(c.shared->mutex);
    c.shared->port = c.port;
  }
  log_line(*c.log, "supervisor: port " + std::to_string(taken) + " is taken; restart " + std::to_string(c.restarts) +
                       " of " + std::to_string(c.config.max_restarts) + " on port " + std::to_string(c.port));
  return {};
}

Command launch_command(const Context& c) {
  const auto& cfg = c.config;
  Command command{cfg.program, {}, cfg.env, cfg.dir};
  // The token, the port and the host travel in the environment, which only
  // this user can read: a command line is readable by every local user
  // through /proc, and a port read there lets another user take it first.
  // The server reads its settings from LLAMA_* and ggml's from GGML_*
  // variables as well: one left in the user's environment (from running the
  // server by hand, say) would quietly change what Velmora launches.
  command.unset_prefixes = {"LLAMA_", "GGML_"};
  command.env.emplace_back("LLAMA_API_KEY", c.token);
  command.env.emplace_back("LLAMA_ARG_HOST", "127.0.0.1");
  command.env.emplace_back("LLAMA_ARG_PORT", std::to_string(c.port));
  if (cfg.model) {
    command.args.push_back("--model");
    command.args.push_back(cfg.model->string());
  }
  const bool fallback = cfg.fallback_args && c.shared->fallback;
  const auto& args = fallback ? *cfg.fallback_args : cfg.args;
  command.args.insert(command.args.end(), args.begin(), args.end());
  if (!fallback) command.env.insert(command.env.end(), cfg.card_env.begin(), cfg.card_env.end());
  return command;
}

// Spawns the next launch with its output pumped into the log. Nothing when
// it could not be spawned: supervision has failed then.
std::unique_ptr<Live> spawn_launch(Context& c) {
  auto child = SupervisedChild::spawn(launch_command(c));
  if (!child) {
    mark_failed(*c.shared, failure("failed to spawn llama-server: " + child.error().message));
    return nullptr;
  }
  const int out = child->take_stdout();
  const int err = child->take_stderr();
  auto live = std::make_unique<Live>(std::move(*child), Pumps::start(out, err, c.log));
  log_line(*c.log, "supervisor: spawn pid=" + std::to_string(live->child().pid()) + " port=" + std::to_string(c.port));
  const auto& cfg = c.config;
  const bool fallback = cfg.fallback_args && c.shared->fallback;
  log_line(*c.log, "supervisor: device " + (fallback ? std::string("processor") : cfg.device));
  return live;
}

// How a launch ended: supervision is over, its port was taken by another
// process, or the server exited (or was stopped as hung) as described.
struct LaunchEnd {
  enum class Kind { over, taken, exited } kind;
  std::string exit;
};

// Serving from the moment start returns: a caller may send at once.
void publish_ready(SupervisorShared& shared, std::uint64_t launch, pid_t pid) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state == SupervisorShared::State::starting) shared.state = SupervisorShared::State::ready;
    shared.serving = launch;
    shared.serving_pid = pid;
  }
  shared.changed.notify_all();
}

// Why watching a serving launch ended; all false and empty when stopping.
struct Watch {
  std::string exit;
  bool foreign = false;  // another process answered on the port
  bool hung = false;     // the server stopped answering
};

// Watches the serving launch for its exit and checks its health: at every
// interval, and at once when a client asks for it.
Watch watch(Context& c, std::uint64_t launch, Live& live) {
  const auto& cfg = c.config;
  auto next_check = std::chrono::steady_clock::now() + cfg.health_interval;
  for (;;) {
    if (wait_for_stop(*c.stop, kSlice)) return {};
    auto exited = live.child().poll_exit();
    if (!exited) return {exited.error().message};
    if (*exited) return {(*exited)->text()};
    const bool asked = c.shared->suspected.exchange(0) == launch;
    if (!asked && (cfg.health_interval == 0ns || std::chrono::steady_clock::now() < next_check)) continue;
    const Health health = check_health(c, live.child());
    next_check = std::chrono::steady_clock::now() + cfg.health_interval;
    switch (health) {
      case Health::alive: break;
      case Health::stopped: return {};
      case Health::impostor: return {{}, true, false};
      case Health::silent:
        // A hung server holds the chat hostage: treat it as a crash.
        log_line(*c.log, "supervisor: no answer from pid=" + std::to_string(live.child().pid()) + " within " +
                             format_duration(cfg.health_timeout) + "; stopping it");
        return {"not answering", false, true};
    }
  }
}

// The ready launch serves until it exits, stops answering, loses its port
// or supervision stops; it is stopped before this returns.
LaunchEnd serve(Context& c, std::uint64_t launch, Live& live) {
  const auto& cfg = c.config;
  log_line(*c.log, "supervisor: ready");
  publish_ready(*c.shared, launch, live.child().pid());
  if (c.stopping()) {
    set_serving(*c.shared, 0, 0);
    live.stop(cfg.stop_grace);
    return {LaunchEnd::Kind::over, {}};
  }
  Watch end = watch(c, launch, live);
  // From here no client may reach this launch.
  set_serving(*c.shared, 0, 0);
  if (end.foreign) {
    impostor(c, &live, cfg.stop_grace);
    return {LaunchEnd::Kind::taken, {}};
  }
  // A server that no longer answers will not wind down politely either; the
  // relaunch should not wait the whole grace for it.
  live.stop(end.hung ? std::min<nanoseconds>(cfg.stop_grace, kHungGrace) : cfg.stop_grace);
  if (c.stopping()) return {LaunchEnd::Kind::over, {}};
  return {LaunchEnd::Kind::exited, std::move(end.exit)};
}

// Waits for the launch to become ready, then serves with it. A launch that
// crashes on the way has released `live`.
LaunchEnd run_launch(Context& c, std::uint64_t launch, std::unique_ptr<Live>& live) {
  PhaseEnd end = readiness(c, live);
  switch (end.kind) {
    case PhaseEnd::Kind::stop:
      // A server that never became ready serves nobody: it is not given the
      // grace of one winding down a reply, so a close during a frozen start
      // ends at once.
      live->stop(0ns);
      return {LaunchEnd::Kind::over, {}};
    case PhaseEnd::Kind::taken: return {LaunchEnd::Kind::taken, {}};
    case PhaseEnd::Kind::failure:
      mark_failed(*c.shared, std::move(end.error));
      return {LaunchEnd::Kind::over, {}};
    case PhaseEnd::Kind::crash: return {LaunchEnd::Kind::exited, std::move(end.exit)};
    case PhaseEnd::Kind::ready: return serve(c, launch, *live);
  }
  std::unreachable();
}

// With the server gone, nothing of ours listens on the port any more: a
// listener there now is someone else's, and a relaunch there would only hand
// it the next connection.
bool taken_after_exit(const Context& c) {
  auto who = who_listens(c.port, 0);
  if (!who || *who != Listening::foreign) return false;
  impostor(c, nullptr, 0ns);
  return true;
}

void supervise(Context& c) {
  for (;;) {
    if (c.stopping()) return;
    const std::uint64_t launch = ++c.launches;
    auto live = spawn_launch(c);
    if (!live) return;
    const LaunchEnd end = run_launch(c, launch, live);
    if (end.kind == LaunchEnd::Kind::over) return;
    if (end.kind == LaunchEnd::Kind::taken || taken_after_exit(c)) {
      live.reset();
      if (auto moved = move_port(c); !moved) {
        mark_failed(*c.shared, std::move(moved.error()));
        return;
      }
      continue;
    }
    Error error;
    switch (after_crash(c, end.exit, &error)) {
      case AfterCrash::restart: continue;  // `live` is released here, before the next launch
      case AfterCrash::give_up: mark_failed(*c.shared, std::move(error)); return;
      case AfterCrash::stopped: return;
    }
  }
}

void thread_body(Context c) {
  // Linux keeps at most 15 bytes of a thread name.
  ::pthread_setname_np(::pthread_self(), "llama-superviso");
  try {
    try {
      supervise(c);  // unwinding releases the current launch (200 ms grace)
    } catch (...) {
      mark_failed(*c.shared, internal("llama-server supervisor panicked"));
    }
  } catch (...) {
    c.shared->abnormal = true;
  }
  {
    std::lock_guard lock(c.shared->mutex);
    c.shared->ended = true;
    c.shared->serving = 0;
    c.shared->serving_pid = 0;
  }
  c.shared->changed.notify_all();
}

std::expected<std::uint16_t, std::string> reserve_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno).message);
  sockaddr_in address = loopback(0);
  socklen_t len = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e).message);
  }
  ::close(fd);  // only known to be free now; the server binds it moments later
  const std::uint16_t port = ntohs(address.sin_port);
  if (port == 0) return std::unexpected(std::string("kernel assigned port 0"));
  return port;
}

std::expected<std::string, std::string> make_token() {
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0) return std::unexpected(errno_error(errno).message);
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

std::expected<void, Error> check_config(const SupervisorConfig& config) {
  if (config.log_max_bytes == 0) return std::unexpected(failure("log_max_bytes must be greater than 0"));
  if (config.ready_timeout == 0ns) return std::unexpected(failure("ready_timeout must be greater than 0"));
  struct stat st {};
  if (::stat(config.program.c_str(), &st) != 0) {
    return std::unexpected(failure("llama-server binary not found at " + config.program.string()));
  }
  return {};
}

// Waits until the first launch serves or supervision fails, within `limit`;
// a caller that may cancel is looked at every 20 ms. Nothing once serving.
std::optional<Error> await_start(SupervisorShared& shared, nanoseconds limit,
                                 const std::shared_ptr<const std::atomic<bool>>& cancel) {
  std::unique_lock lock(shared.mutex);
  // Far enough for any real limit without overflowing the clock.
  const auto deadline = std::chrono::steady_clock::now() + std::min<nanoseconds>(limit, std::chrono::hours(24 * 365));
  const auto settled = [&] { return shared.state != SupervisorShared::State::starting; };
  bool cancelled = false;
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    if (cancel && cancel->load()) {
      cancelled = true;
      break;
    }
    const auto until = cancel ? std::min(deadline, std::chrono::steady_clock::now() + kSlice) : deadline;
    shared.changed.wait_until(lock, until, settled);
  }
  switch (shared.state) {
    case SupervisorShared::State::ready: return std::nullopt;
    case SupervisorShared::State::failed: return shared.error;
    case SupervisorShared::State::starting:
      return failure(cancelled ? "llama-server start was cancelled"
                               : "timed out waiting for llama-server to become ready");
  }
  std::unreachable();
}

}  // namespace

nanoseconds start_wait_limit(const SupervisorConfig& c) {
  nanoseconds limit = saturating_mul(c.ready_timeout, std::uint64_t{c.max_restarts} + 1);
  limit = saturating_add(limit, c.stop_grace);
  const std::uint64_t f = effective_factor(c);
  if (f == 1) {
    limit = saturating_add(limit, saturating_mul(c.restart_backoff, c.max_restarts));
  } else {
    nanoseconds term = c.restart_backoff;
    for (std::uint32_t i = 0; i < c.max_restarts && limit != nanoseconds::max(); ++i) {
      limit = saturating_add(limit, term);
      term = saturating_mul(term, f);
    }
  }
  return saturating_add(limit, 5s);
}

std::expected<Supervisor, Error> Supervisor::start(SupervisorConfig config) {
  if (auto checked = check_config(config); !checked) return std::unexpected(std::move(checked.error()));
  const auto cancel = config.cancel;
  auto port = reserve_port();
  if (!port) return std::unexpected(failure("could not reserve a free port on 127.0.0.1: " + port.error()));
  auto token = make_token();
  if (!token) return std::unexpected(internal("could not generate the launch token: " + token.error()));
  auto log = RotatingLog::open(config.log_dir, config.log_max_bytes, config.log_keep);
  if (!log) return std::unexpected(failure("could not open the llama-server log: " + log.error().message));

  Supervisor s;
  s.token_ = *token;
  s.log_path_ = config.log_dir / kLogFileName;
  s.shared_ = std::make_shared<SupervisorShared>();
  s.stop_ = std::make_shared<std::atomic<bool>>(false);
  const nanoseconds limit = start_wait_limit(config);
  s.shared_->wait_limit = limit;
  s.shared_->port = *port;

  Context context{std::move(config), s.shared_, s.stop_,
                  std::make_shared<SharedLog>(std::move(*log)), *port, s.token_, s.log_path_.string()};
  try {
    s.thread_ = std::thread(thread_body, std::move(context));
  } catch (const std::system_error& e) {
    return std::unexpected(internal("could not start the supervisor thread: " + e.code().message()));
  }
  if (auto error = await_start(*s.shared_, limit, cancel)) {
    s.stop_->store(true);
    s.thread_.join();
    return std::unexpected(std::move(*error));
  }
  return s;
}

Supervisor::Supervisor(Supervisor&& other) noexcept
    : token_(std::move(other.token_)),
      log_path_(std::move(other.log_path_)),
      stop_(std::move(other.stop_)),
      shared_(std::move(other.shared_)),
      thread_(std::move(other.thread_)) {}

Supervisor& Supervisor::operator=(Supervisor&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    token_ = std::move(other.token_);
    log_path_ = std::move(other.log_path_);
    stop_ = std::move(other.stop_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Supervisor::~Supervisor() { (void)shutdown(); }

std::optional<Error> Supervisor::status() const {
  if (!shared_ || stop_->load()) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  if (shared_->state == SupervisorShared::State::failed) return shared_->error;
  return std::nullopt;
}

bool Supervisor::on_fallback() const { return shared_ && shared_->fallback; }

std::uint64_t ServerLink::serving() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->serving;
}

std::uint64_t ServerLink::await_serving(const std::function<bool()>& cancelled) const {
  if (!shared_) return 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::min<nanoseconds>(shared_->wait_limit, std::chrono::hours(24 * 365));
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (shared_->serving != 0) return shared_->serving;
    if (shared_->ended || shared_->state == SupervisorShared::State::failed) return 0;
    if (cancelled && cancelled()) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    shared_->changed.wait_for(lock, std::min<nanoseconds>(deadline - now, kSlice));
  }
}

std::uint16_t ServerLink::port(std::uint64_t launch) const {
  if (!shared_ || launch == 0) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->serving == launch ? shared_->port : 0;
}

bool ServerLink::genuine(std::uint64_t launch) const {
  if (!shared_ || launch == 0) return false;
  pid_t server = 0;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->serving != launch) return false;
    server = shared_->serving_pid;
    port = shared_->port;
  }
  auto who = who_listens(port, server);
  return who && *who == Listening::owned;
}

void ServerLink::suspect(std::uint64_t launch) const {
  if (shared_ && launch != 0) shared_->suspected.store(launch);
}

std::uint16_t Supervisor::port() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->port;
}

std::expected<void, Error> Supervisor::shutdown() {
  if (!stop_) return {};
  stop_->store(true);
  if (!thread_.joinable()) return {};
  thread_.join();
  if (shared_->abnormal.load()) return std::unexpected(internal("llama-server supervisor panicked during shutdown"));
  return {};
}

}  // namespace velmora::engine
