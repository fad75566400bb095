// The reply path's added latency and throughput. The stand-in server writes
// N events whose text is the monotonic clock at the moment of writing; the
// channel reads the clock again when the value leaves on it. The reference
// is a bare socket client reading the same stream from the same server and
// taking the clock at each recv() that completes a line: what loopback and
// the kernel cost without libcurl, parsing or the channel.
//
// Usage: chat_bench [pieces] (default 20000); rows at 5,000 pieces/s and
// with no pacing at all.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "chat/reply.h"
#include "chat/session.h"
#include "engine_double.h"
#include "velmora/engine/http.h"

using namespace velmora::desktop;
namespace t = velmora::engine::testing;

namespace {

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Sample {
  long long written, seen;
};

class StampChannel : public Channel {
 public:
  bool send(const velmora::desktop::Value& value) override {
    const long long seen = now_ns();
    if (value["done"].get<bool>()) return true;
    samples.push_back({std::stoll(value["text"].get<std::string>()), seen});
    return true;
  }
  std::vector<Sample> samples;
};

// The same request over a plain socket; a sample per line, at the recv that completed it.
std::vector<Sample> bare_read(std::uint16_t port, const std::string& token) {
  const std::string body = chat::request_body({{Role::user, "hi"}}, chat::TurnSettings{});
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = velmora::engine::loopback(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), 0);
  std::vector<Sample> samples;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    const long long seen = now_ns();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      const auto at = buffer.find("\"content\":\"", start);
      if (at != std::string::npos && at < lf) samples.push_back({std::stoll(buffer.substr(at + 11, 20)), seen});
    }
    buffer.erase(0, start);
  }
  ::close(fd);
  return samples;
}

struct Figures {
  double p50_us, p99_us, max_us, sent_per_s, taken_per_s;
};

Figures figures(const std::vector<Sample>& samples) {
  std::vector<double> lat;
  for (const auto& s : samples) lat.push_back((s.seen - s.written) / 1000.0);
  std::sort(lat.begin(), lat.end());
  auto at = [&](double q) { return lat[static_cast<std::size_t>(q * (lat.size() - 1))]; };
  const double n = static_cast<double>(samples.size() - 1);
  return {at(0.5), at(0.99), lat.back(), n / ((samples.back().written - samples.front().written) / 1e9),
          n / ((samples.back().seen - samples.front().seen) / 1e9)};
}

}  // namespace

int main(int argc, char** argv) {
  const long pieces = argc > 1 ? std::atol(argv[1]) : 20000;
  t::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  const auto script = dir.path() / "script";
  chat::Session session;
  session.use_launcher(chat::Launcher{
      [] { return std::optional<std::filesystem::path>(t::double_program()); },
      [&](const setup::Model&, const std::filesystem::path&,
          const std::atomic<bool>&) -> std::expected<std::filesystem::path, ReasonWord> {
        return dir.path() / "model.gguf";
      },
      {{"DOUBLE_SCRIPT", script.string()}},
      {}});
  if (auto p = chat::prepare(session, "compact"); !p) {
    std::fprintf(stderr, "prepare failed: %s\n", p.error().c_str());
    return 1;
  }
  std::uint16_t port;
  std::string token;
  {
    std::lock_guard lock(session.engine()->lock);
    port = session.engine()->local.supervisor->port();
    token = session.engine()->local.supervisor->token();
  }

  std::printf("pieces per run: %ld\n\n| run | path | p50 µs | p99 µs | max µs | server pieces/s | taken pieces/s |\n"
              "|---|---|---|---|---|---|---|\n", pieces);
  for (const auto& [name, gap] : {std::pair{"5,000/s", 200}, std::pair{"unpaced", 0}}) {
    t::write_file(script, "stamped " + std::to_string(pieces) + " " + std::to_string(gap) + "\nevent [DONE]\n");
    auto bare = figures(bare_read(port, token));
    auto channel = std::make_shared<StampChannel>();
    auto outcome = chat::reply(session, {{Role::user, "hi"}}, channel);
    if (!outcome || channel->samples.size() != static_cast<std::size_t>(pieces)) {
      std::fprintf(stderr, "reply failed\n");
      return 1;
    }
    auto path = figures(channel->samples);
    for (const auto& [label, f] : {std::pair{"bare socket (reference)", bare}, std::pair{"reply path", path}}) {
      std::printf("| %s | %s | %.1f | %.1f | %.1f | %.0f | %.0f |\n", name, label, f.p50_us, f.p99_us, f.max_us,
                  f.sent_per_s, f.taken_per_s);
    }
    std::printf("| %s | added p99 (path - reference) | | %.1f | | | |\n", name, path.p99_us - bare.p99_us);
  }

  // How long `stop` takes to end a turn: the trigger to the turn's return.
  std::printf("\n| stop while | runs | median ms | max ms |\n|---|---|---|---|\n");
  for (const auto& [name, text] : {std::pair{"waiting for the answer", "sleep 5000\nevent [DONE]\n"},
                                   std::pair{"streaming", "stamped 1 0\nhang\n"}}) {
    t::write_file(script, text);
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto channel = std::make_shared<StampChannel>();
      long long returned = 0;
      std::thread turn([&] {
        (void)chat::reply(session, {{Role::user, "hi"}}, channel);
        returned = now_ns();
      });
      while (!session.turn_running()) std::this_thread::yield();  // admitted
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long long asked = now_ns();
      chat::stop_turn(session);
      turn.join();
      ms.push_back((returned - asked) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("| %s | %zu | %.2f | %.2f |\n", name, ms.size(), ms[ms.size() / 2], ms.back());
  }
  session.shutdown();
}
