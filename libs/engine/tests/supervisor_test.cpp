#include "velmora/engine/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <set>
#include <sstream>

#include "engine_double.h"
#include "velmora/engine/http.h"
#include "velmora/engine/log_line.h"
#include "velmora/engine/proc_net.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using testing::double_config;
using testing::eventually;
using testing::process_alive;
using testing::read_file;
using testing::Squatter;
using testing::TempDir;
using testing::write_file;

std::string log_of(const TempDir& dir) { return read_file(dir.path() / "llama-server.log"); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Server-side sockets of connections made to the server on `port`, in
// `state` or (0) in any state. The server closes each connection first, so an
// answered one stays in the table a while (TIME_WAIT) and counts as well.
std::size_t connections_to(std::uint16_t port, std::uint8_t state = 0) {
  auto rows = proc_net::parse(read_file("/proc/net/tcp"));
  if (!rows) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*rows, [&](const proc_net::Row& r) {
    return r.port == port && r.state != proc_net::kListen && (state == 0 || r.state == state);
  }));
}
constexpr std::uint8_t kEstablished = 0x01;

// Process ids of every launch, from the supervisor's spawn lines.
std::vector<int> spawned_pids(const std::string& log) {
  std::vector<int> pids;
  static const std::regex spawn(R"(supervisor: spawn pid=(\d+) port=\d+)");
  for (std::sregex_iterator it(log.begin(), log.end(), spawn), end; it != end; ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  return pids;
}

TEST(Supervisor, ReadyServerGetsTokenHostAndPortInItsEnvironmentOnly) {
  TempDir dir;
  auto config = double_config(dir.path());
  config.model = dir.path() / "model.gguf";
  config.args = {"--offline", "-c", "16384"};
  config.health_interval = 50ms;
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  const ServerLink link = s->link();
  EXPECT_EQ(link.serving(), 1u);
  EXPECT_TRUE(link.genuine(1));
  EXPECT_FALSE(link.genuine(2));
  // Several health checks of a healthy server change nothing.
  const std::size_t taken = connections_to(s->port());
  ASSERT_TRUE(eventually([&] { return connections_to(s->port()) >= taken + 3; }, 30s));
  EXPECT_EQ(link.serving(), 1u);
  EXPECT_EQ(s->token().size(), 64u);
  EXPECT_TRUE(std::regex_match(s->token(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(s->log_path(), dir.path() / "llama-server.log");
  EXPECT_FALSE(s->status());

  const std::string log = log_of(dir);
  const std::string port = std::to_string(s->port());
  // Port and host too: the double binds what it finds in its environment.
  EXPECT_NE(log.find("double: launch=0 port=" + port + " key=" + s->token() + " argv=--model," +
                     config.model->string() + ",--offline,-c,16384\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("supervisor: spawn pid="), std::string::npos);
  EXPECT_NE(log.find(" port=" + port + "\n"), std::string::npos);
  EXPECT_NE(log.find("supervisor: ready\n"), std::string::npos);
  EXPECT_EQ(log.find("--api-key"), std::string::npos);

  ASSERT_TRUE(s->shutdown());
  EXPECT_TRUE(s->shutdown());  // a second call is harmless
  EXPECT_EQ(log_of(dir).find("supervisor: exited"), std::string::npos);
  // The link outlives the supervisor and no longer leads anywhere.
  EXPECT_EQ(link.serving(), 0u);
  EXPECT_EQ(link.await_serving(nullptr), 0u);
  EXPECT_FALSE(link.genuine(1));
}

TEST(Supervisor, ReadinessOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // empty: ready; a trailing "*" matches a prefix
    // Only the case that must run out of time gets a short limit; the rest
    // get one that only catches a hang, so a loaded machine cannot fail them.
    std::chrono::seconds ready_timeout = 60s;
  };
  const Case cases[] = {
      {"ready after loading", {{"DOUBLE_READY_AFTER_MS", "300"}}, ""},
      {"completion ping after 404", {{"DOUBLE_CHAT_404", "1"}}, ""},
      {"token refused", {{"DOUBLE_WRONG_KEY", "1"}}, "llama-server rejected the per-launch bearer token"},
      {"open with 200", {{"DOUBLE_OPEN", "200"}}, "llama-server accepted a request without the bearer token (HTTP 200). log: LOG"},
      {"open with 404", {{"DOUBLE_OPEN", "404"}}, "llama-server accepted a request without the bearer token (HTTP 404). log: LOG"},
      {"open with 500", {{"DOUBLE_OPEN", "500"}}, "llama-server accepted a request without the bearer token (HTTP 500). log: LOG"},
      {"no markers", {{"DOUBLE_NO_MARKERS", "1"}},
       "llama-server did not answer an inference call on 127.0.0.1:PORT within 1.0s. log: LOG", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = double_config(dir.path(), c.env);
    config.ready_timeout = c.ready_timeout;
    auto s = Supervisor::start(config);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_NE(log_of(dir).find("supervisor: ready\n"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::failure);
    std::string expected = std::regex_replace(c.error, std::regex("LOG"), (dir.path() / "llama-server.log").string());
    const std::string with_port = std::regex_replace(std::regex_replace(expected, std::regex(R"([.()])"), R"(\$&)"),
                                                     std::regex("PORT"), R"(\d+)");
    EXPECT_TRUE(std::regex_match(s.error().message, std::regex(with_port))) << s.error().message;
    // A failed launch leaves no process behind.
    for (const int pid : spawned_pids(log_of(dir))) EXPECT_FALSE(process_alive(pid));
  }
}

TEST(Supervisor, SettingsAreCheckedBeforeAnythingStarts) {
  TempDir dir;
  const auto not_executable = dir.path() / "plain-file";
  write_file(not_executable, "");
  struct Case {
    std::function<void(SupervisorConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](SupervisorConfig& c) { c.log_max_bytes = 0; }, "log_max_bytes must be greater than 0"},
      {[](SupervisorConfig& c) { c.ready_timeout = 0s; }, "ready_timeout must be greater than 0"},
      {[&](SupervisorConfig& c) { c.program = dir.path() / "absent"; },
       "llama-server binary not found at " + (dir.path() / "absent").string()},
      {[&](SupervisorConfig& c) { c.log_dir = not_executable / "logs"; }, "could not open the llama-server log: "},
      {[&](SupervisorConfig& c) { c.program = not_executable; }, "failed to spawn llama-server: "},
  };
  for (const auto& c : cases) {
    auto config = double_config(dir.path() / "logs");
    c.change(config);
    auto s = Supervisor::start(config);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(c.message)) << s.error().message;
    EXPECT_EQ(s.error().kind, ErrorKind::failure);
  }
}

struct CrashCase {
  const char* name;
  std::uint32_t max_restarts;
  std::uint32_t factor;
  std::chrono::milliseconds backoff;
  std::vector<std::string> restart_lines;
};

TEST(Supervisor, CrashingServerIsRestartedWithBackOffThenGivenUp) {
  const CrashCase cases[] = {
      {"application values", 2, 2, 200ms,
       {"restart 1 of 2 in 200ms", "restart 2 of 2 in 400ms"}},
      {"factor 0 behaves like 1", 2, 0, 30ms, {"restart 1 of 2 in 30ms", "restart 2 of 2 in 30ms"}},
      {"no restarts", 0, 2, 200ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                             {"DOUBLE_CRASHES", "99"}});
    config.max_restarts = c.max_restarts;
    config.backoff_factor = c.factor;
    config.restart_backoff = c.backoff;
    auto s = Supervisor::start(config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "llama-server crashed and was restarted " + std::to_string(c.max_restarts) +
                                     " times (last exit status: exit status: 3). log: " +
                                     (dir.path() / "llama-server.log").string());
    std::string expected;
    for (const auto& line : c.restart_lines) expected += "supervisor: exited status=exit status: 3; " + line + "\n";
    expected += "supervisor: giving up after the restart limit\n";
    std::string supervisor_lines;
    const std::string log = log_of(dir);
    static const std::regex line(R"(supervisor: (exited|giving)[^\n]*\n)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) supervisor_lines += it->str();
    EXPECT_EQ(supervisor_lines, expected);
    EXPECT_EQ(read_file(dir.path() / "count"), std::to_string(c.max_restarts + 1));
  }
}

TEST(Supervisor, CrashAfterReadyRelaunchesOnTheSamePortAndToken) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                           {"DOUBLE_CRASHES", "1"},
                                           {"DOUBLE_CRASH_AFTER_MS", "1000"}});
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(eventually([&] {
    EXPECT_FALSE(s->status());  // a relaunch is not a failure
    return count(log_of(dir), "supervisor: ready\n") == 2;
  }));
  const std::string log = log_of(dir);
  const std::string who = "port=" + std::to_string(s->port()) + " key=" + s->token();
  EXPECT_NE(log.find("double: launch=0 " + who), std::string::npos);
  EXPECT_NE(log.find("double: launch=1 " + who), std::string::npos);
  EXPECT_NE(log.find("supervisor: exited status=exit status: 3; restart 1 of 2 in 200ms\n"), std::string::npos);
  const ServerLink link = s->link();
  ASSERT_TRUE(eventually([&] { return link.serving() == 2; }));
  EXPECT_TRUE(link.genuine(2));
  EXPECT_FALSE(link.genuine(1));
}

// A start that fails on the graphics card goes on with the fallback
// arguments, within the restart limit, and stays with them.
TEST(Supervisor, FirstCrashSwitchesToTheFallbackArguments) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                           {"DOUBLE_CRASHES", "2"}});
  config.args = {"-ngl", "99"};
  config.fallback_args = std::vector<std::string>{"-ngl", "0"};
  config.device = "Radeon (99 layers)";
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->on_fallback());
  const std::string log = log_of(dir);
  EXPECT_EQ(count(log, "supervisor: the next launch uses the fallback arguments\n"), 1u) << log;
  EXPECT_NE(log.find("restart 2 of 2"), std::string::npos) << log;
  EXPECT_NE(log.find("double: launch=2 "), std::string::npos) << log;
  EXPECT_NE(log.find("argv=-ngl,0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("argv=-ngl,99\n"), std::string::npos) << "launches 0 and 1 crash before they print";
  // The log names the device of every launch: the card, then the processor.
  EXPECT_EQ(count(log, "supervisor: device Radeon (99 layers)\n"), 1u) << log;
  EXPECT_EQ(count(log, "supervisor: device processor\n"), 2u) << log;

  // Without a crash the first arguments stay.
  TempDir calm;
  auto healthy = double_config(calm.path());
  healthy.args = {"-ngl", "99"};
  healthy.fallback_args = std::vector<std::string>{"-ngl", "0"};
  auto t = Supervisor::start(healthy);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_FALSE(t->on_fallback());
  EXPECT_NE(log_of(calm).find("argv=-ngl,99\n"), std::string::npos);

  // A card whose every start crashes (a driver that fails as it loads): the
  // fallback goes without the card's environment, so it starts.
  TempDir broken;
  auto card = double_config(broken.path());
  card.args = {"-ngl", "99"};
  card.fallback_args = std::vector<std::string>{"-ngl", "0"};
  card.card_env = {{"DOUBLE_CRASHES", "99"}};
  auto u = Supervisor::start(card);
  ASSERT_TRUE(u) << u.error().message << "\n" << log_of(broken);
  EXPECT_TRUE(u->on_fallback());
  EXPECT_NE(log_of(broken).find("restart 1 of 2"), std::string::npos);
}

// The ports of every launch, from the supervisor's spawn lines.
std::vector<std::uint16_t> spawned_ports(const std::string& log) {
  std::vector<std::uint16_t> ports;
  static const std::regex spawn(R"(supervisor: spawn pid=\d+ port=(\d+))");
  for (std::sregex_iterator it(log.begin(), log.end(), spawn), end; it != end; ++it) {
    ports.push_back(static_cast<std::uint16_t>(std::stoi((*it)[1])));
  }
  return ports;
}

std::vector<std::uint16_t> ports_in(const std::string& lines) {
  std::vector<std::uint16_t> ports;
  std::istringstream in(lines);
  for (int p = 0; in >> p;) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

TEST(Supervisor, AnImpostorOnThePortGetsNothingAndTheServerMovesOn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    Squatter::Mode mode;
  };
  TempDir counter;
  const Case cases[] = {
      {"binds before the server does", {{"DOUBLE_LISTEN_AFTER_MS", "3000"}}, Squatter::Mode::before},
      {"binds while the server is relaunched",
       {{"DOUBLE_COUNTER", (counter.path() / "count").string()}, {"DOUBLE_CRASHES", "1"}, {"DOUBLE_CRASH_AFTER_MS", "600"}},
       Squatter::Mode::after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Squatter squatter(dir.path() / "record", dir.path() / "squatted", c.mode);
    auto config = double_config(dir.path(), c.env);
    config.ready_timeout = 10s;
    // The squatter must win the race for the freed port; a long pause before
    // the relaunch lets it on a loaded machine too.
    if (c.mode == Squatter::Mode::after) config.restart_backoff = 2s;
    auto s = Supervisor::start(config);
    ASSERT_TRUE(s) << s.error().message;
    const ServerLink link = s->link();
    ASSERT_TRUE(eventually([&] { return link.serving() == 2; }, 10s)) << log_of(dir);
    EXPECT_FALSE(s->status());
    const auto taken = ports_in(read_file(dir.path() / "squatted"));
    ASSERT_EQ(taken.size(), 1u);
    const std::string log = log_of(dir);
    const auto ports = spawned_ports(log);
    ASSERT_EQ(ports.size(), 2u) << log;
    EXPECT_EQ(ports[0], taken[0]);
    EXPECT_NE(ports[1], taken[0]);
    EXPECT_EQ(s->port(), ports[1]);
    EXPECT_EQ(link.port(2), ports[1]);
    EXPECT_TRUE(link.genuine(2));
    EXPECT_EQ(count(log, "supervisor: another process is listening on 127.0.0.1:" + std::to_string(taken[0]) +
                             "; nothing was sent to it\n"),
              1u)
        << log;
    EXPECT_NE(log.find("supervisor: port " + std::to_string(taken[0]) + " is taken; restart 1 of 2 on port " +
                       std::to_string(ports[1]) + "\n"),
              std::string::npos)
        << log;
    // Not one request reached it: neither the token nor anything else.
    EXPECT_EQ(read_file(dir.path() / "record"), "");
    EXPECT_FALSE(process_alive(spawned_pids(log)[0]));
  }
}

// A process that reads each new port from what /proc shows and takes it at
// once. Where the port shows, it is followed through the whole restart
// budget and the start ends with its own kind of failure; where it does not,
// the follower finds nothing and the server serves.
TEST(Supervisor, AProcessFollowingNewPortsEndsTheStartWithinTheBudget) {
  TempDir dir;
  Squatter squatter(dir.path() / "record", dir.path() / "followed", Squatter::Mode::follow);
  auto config = double_config(dir.path(), {{"DOUBLE_LISTEN_AFTER_MS", "1500"}});
  config.ready_timeout = 10s;
  const auto begin = std::chrono::steady_clock::now();
  auto s = Supervisor::start(config);
  const auto took = std::chrono::steady_clock::now() - begin;
  const std::string log = log_of(dir);
  const auto followed = ports_in(read_file(dir.path() / "followed"));
  const auto ports = spawned_ports(log);
  if (followed.empty()) {
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(ports.size(), 1u) << log;
    EXPECT_TRUE(s->link().genuine(1));
    ASSERT_TRUE(s->shutdown());
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::port_taken);
    EXPECT_TRUE(std::regex_match(s.error().message,
                                 std::regex(R"(another process is listening on 127\.0\.0\.1:\d+ in place of llama-server\. log: .*)")))
        << s.error().message;
    ASSERT_EQ(ports.size(), config.max_restarts + 1) << log;
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), ports.size());  // a new port each time
    EXPECT_EQ(std::set<std::uint16_t>(followed.begin(), followed.end()),
              std::set<std::uint16_t>(ports.begin(), ports.end()));
    EXPECT_NE(log.find("supervisor: giving up after the restart limit\n"), std::string::npos);
    // Each move is at once: far from the slow server's 1.5 s per launch.
    EXPECT_LT(took, 4s);
  }
  EXPECT_EQ(read_file(dir.path() / "record"), "");
  for (const int pid : spawned_pids(log)) EXPECT_FALSE(process_alive(pid));
}

// A v6-only socket on [::] at the server's port can never receive a
// connection to 127.0.0.1: it is no impostor, and the server serves.
TEST(Supervisor, AV6OnlySocketOnThePortDoesNotStopTheServer) {
  TempDir dir;
  Squatter squatter(dir.path() / "record", dir.path() / "squatted", Squatter::Mode::v6only);
  auto config = double_config(dir.path(), {{"DOUBLE_LISTEN_AFTER_MS", "1000"}});
  config.ready_timeout = 10s;
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message << "\n" << log_of(dir);
  EXPECT_EQ(ports_in(read_file(dir.path() / "squatted")), std::vector<std::uint16_t>{s->port()});
  const ServerLink link = s->link();
  EXPECT_EQ(link.serving(), 1u);
  EXPECT_TRUE(link.genuine(1));
  auto answer = post(loopback(s->port()), "/v1/chat/completions", s->token(),
                     R"({"model":"local","messages":[{"role":"user","content":"hi"}],"max_tokens":1})", 5s);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(spawned_pids(log_of(dir)).size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "record"), "");
}

// Closing while a frozen server is still starting: it never served, so it
// is killed without the grace a serving one gets (here far longer than the
// limit below, and a stopped process would wait all of it out).
TEST(Supervisor, ACancelledStartKillsAFrozenServerWithoutGrace) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_READY_AFTER_MS", "600000"}});
  config.stop_grace = 30s;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  config.cancel = cancel;
  std::chrono::steady_clock::time_point cancelled;
  std::thread closer([&] {
    ASSERT_TRUE(eventually([&] { return !spawned_pids(log_of(dir)).empty(); }, 10s));
    ::kill(spawned_pids(log_of(dir))[0], SIGSTOP);
    std::this_thread::sleep_for(300ms);  // the readiness checks now meet a frozen server
    cancelled = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  auto s = Supervisor::start(config);
  const auto ended = std::chrono::steady_clock::now();
  closer.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "llama-server start was cancelled");
  EXPECT_LT(ended - cancelled, 5s);
  EXPECT_FALSE(process_alive(spawned_pids(log_of(dir))[0]));
}

TEST(Supervisor, AServerThatStopsAnsweringIsReplaced) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    bool suspect;
  };
  const Case cases[] = {
      {"found by the regular health check", 200ms, false},
      {"found when a client reports silence", std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Readiness takes two requests; from the third on the first launch is hung.
    auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                             {"DOUBLE_HANG_AT", "3"}});
    config.health_interval = c.interval;
    config.health_timeout = 300ms;
    auto s = Supervisor::start(config);
    ASSERT_TRUE(s) << s.error().message;
    const ServerLink link = s->link();
    ASSERT_EQ(link.serving(), 1u);
    if (c.suspect) link.suspect(1);
    ASSERT_TRUE(eventually([&] { return link.serving() == 2; }, 10s)) << log_of(dir);
    EXPECT_FALSE(s->status());
    const std::string log = log_of(dir);
    const auto pids = spawned_pids(log);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(log.find("supervisor: no answer from pid=" + std::to_string(pids[0]) + " within 300ms; stopping it\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("supervisor: exited status=not answering; restart 1 of 2 in 200ms\n"), std::string::npos);
    EXPECT_EQ(count(log, "supervisor: ready\n"), 2u);
    EXPECT_FALSE(process_alive(pids[0]));
    EXPECT_TRUE(link.genuine(2));
  }
}

TEST(Supervisor, GivingUpAfterReadyShowsInStatusUntilShutdown) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                           {"DOUBLE_CRASHES", "99"},
                                           {"DOUBLE_CRASH_AFTER_MS", "1000"}});
  config.restart_backoff = 20ms;
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(eventually([&] { return s->status().has_value(); }, 10s));
  EXPECT_TRUE(s->status()->message.starts_with("llama-server crashed and was restarted 2 times"));
  ASSERT_TRUE(s->shutdown());
  EXPECT_FALSE(s->status());
}

TEST(Supervisor, ShutdownDuringBackOffReturnsPromptlyWithoutRestart) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_COUNTER", (dir.path() / "count").string()},
                                           {"DOUBLE_CRASHES", "1"},
                                           {"DOUBLE_CRASH_AFTER_MS", "1000"}});
  config.restart_backoff = 30s;
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(eventually([&] { return log_of(dir).find("restart 1 of 2 in 30s") != std::string::npos; }));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);  // only a hang: far below the 30 s back-off
  EXPECT_EQ(read_file(dir.path() / "count"), "1");
  EXPECT_EQ(spawned_pids(log_of(dir)).size(), 1u);
  EXPECT_FALSE(s->status());
}

TEST(Supervisor, ShutdownDuringAHealthCheckReturnsPromptly) {
  TempDir dir;
  auto config = double_config(dir.path(), {{"DOUBLE_HANG_AT", "3"}});
  config.health_interval = std::chrono::hours(1);
  config.health_timeout = 60s;
  auto s = Supervisor::start(config);
  ASSERT_TRUE(s) << s.error().message;
  // The readiness requests' connections are closed first, so that the one
  // waited for below can only be the check's.
  ASSERT_TRUE(eventually([&] { return connections_to(s->port(), kEstablished) == 0; }, 30s));
  s->link().suspect(1);
  // The check now waits on a server that holds its connection and never answers.
  ASSERT_TRUE(eventually([&] { return connections_to(s->port(), kEstablished) > 0; }, 30s));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);  // only a hang: the check alone would take 60 s
  EXPECT_EQ(log_of(dir).find("supervisor: no answer"), std::string::npos);
}

TEST(Supervisor, ShutdownLeavesNoProcessOfTheGroup) {
  struct Case {
    const char* name;
    bool ignore_term;
  };
  for (const Case c : {Case{"honours SIGTERM", false}, Case{"ignores SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pidfile = dir.path() / "grandchild";
    auto config = double_config(dir.path(), {{"DOUBLE_GRANDCHILD", pidfile.string()},
                                             {"DOUBLE_IGNORE_TERM", c.ignore_term ? "1" : "0"}});
    config.stop_grace = 200ms;
    auto s = Supervisor::start(config);
    ASSERT_TRUE(s);
    const auto pids = spawned_pids(log_of(dir));
    ASSERT_EQ(pids.size(), 1u);
    const int grandchild = std::stoi(read_file(pidfile));
    ASSERT_TRUE(process_alive(grandchild));
    ASSERT_TRUE(s->shutdown());
    EXPECT_FALSE(process_alive(pids[0]));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  }
}

TEST(Supervisor, KilledParentLeavesNoServerBehind) {
  TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    // Stands in for Velmora: starts a server, says which, then waits to be killed.
    auto s = Supervisor::start(double_config(dir.path()));
    const int pid = s ? spawned_pids(log_of(dir)).at(0) : 0;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  int server = 0;
  ASSERT_EQ(::read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(report[0]);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(process_alive(server));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(server); }));
}

TEST(Supervisor, DurationsAndWaitLimit) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {200ms, "200ms"}, {400ms, "400ms"},   {1600ms, "1.6s"}, {2s, "2s"},
      {750us, "750µs"}, {1500ns, "1.5µs"}, {5ns, "5ns"},     {0ns, "0ns"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);

  SupervisorConfig app;
  app.ready_timeout = 60s;
  EXPECT_EQ(start_wait_limit(app), 187600ms);
  app.max_restarts = 4000000000u;
  app.backoff_factor = 1;
  EXPECT_EQ(start_wait_limit(app), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace velmora::engine
