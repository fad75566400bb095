// setup_inspect_bench [runs]: `inspect` through the real command bridge on an
// engine bundle of 100 MB (decimal), against plain sha256_file over the same
// files in the same run (the download library's hashing rate), while the
// main thread runs a GLib main loop with a 1 ms timer that records the
// longest gap between its ticks. Progress values reach the main thread the
// way the window's channels deliver them: queued with g_idle_add.
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "bridge.h"
#include "commands.h"
#include "setup/support/bundle.h"
#include "state.h"
#include "velmora/fetch/hash.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::desktop::testing::Bundle;

constexpr std::uint64_t kTotal = 100'000'000;

// Delivers each value on the main loop, as the window's channels do.
class MainLoopChannel final : public velmora::desktop::Channel {
 public:
  bool send(const velmora::desktop::Value& value) override {
    auto* copy = new nlohmann::json(value);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* v = static_cast<nlohmann::json*>(data);
          received.fetch_add(1);
          delete v;
          return G_SOURCE_REMOVE;
        },
        copy);
    return true;
  }
  static inline std::atomic<int> received{0};
};

struct Ticks {
  Clock::time_point last = Clock::now();
  std::atomic<bool> measuring{false};
  double longest_ms = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  const fs::path data = fs::path(Bundle::root()) / "data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // Engine 4 MB and four libraries of 24 MB.
  constexpr std::uint64_t engine = 4'000'000, library = 24'000'000;
  Bundle::install({{"libggml-base.so", library}, {"libggml-cpu.so", library},
                   {"libllama.so", library}, {"node-llama.node", library}},
                  engine);
  std::vector<fs::path> files = {Bundle::engine()};
  for (const auto& e : fs::directory_iterator(Bundle::frameworks())) files.push_back(e.path());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Ticks ticks;
  g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const auto now = Clock::now();
        if (t->measuring.load()) {
          t->longest_ms = std::max(
              t->longest_ms, std::chrono::duration<double, std::milli>(now - t->last).count());
        }
        t->last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  std::vector<double> plain_s, inspect_s;
  double busy_longest_ms = 0;
  bool failed = false;
  std::thread driver([&] {
    velmora::desktop::State state;
    velmora::desktop::Bridge bridge;
    velmora::desktop::install_commands(bridge, state, [](auto, auto, auto chosen) { chosen(std::nullopt); });
    auto channel = std::make_shared<MainLoopChannel>();
    auto resolve = [channel](std::uint64_t) -> velmora::desktop::ChannelPtr { return channel; };

    auto hash_all = [&] {
      for (const fs::path& f : files) {
        if (!velmora::fetch::sha256_file(f)) failed = true;
      }
    };
    auto inspect = [&] {
      std::promise<velmora::desktop::Outcome> settled;
      bridge.invoke("inspect", R"({"progress":{"__channel":1}})", resolve,
                    [&](velmora::desktop::Outcome o) { settled.set_value(std::move(o)); });
      if (!settled.get_future().get()) failed = true;
    };
    auto seconds = [](auto&& f) {
      const auto t0 = Clock::now();
      f();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };

    hash_all();  // warm the page cache
    const auto started = Clock::now();
    ticks.measuring = true;
    for (int i = 0; i < runs; ++i) {
      plain_s.push_back(seconds(hash_all));
      inspect_s.push_back(seconds(inspect));
    }
    ticks.measuring = false;
    busy_longest_ms = ticks.longest_ms;
    // Reference: the same loop for as long again with nothing else running,
    // which shows what the machine's scheduler alone costs.
    ticks.longest_ms = 0;
    ticks.measuring = true;
    std::this_thread::sleep_for(Clock::now() - started);
    ticks.measuring = false;
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  driver.join();
  g_main_loop_unref(loop);
  if (failed) {
    std::fprintf(stderr, "a check failed\n");
    return 1;
  }

  const double plain = kTotal / median(plain_s) / 1e6;
  const double inspected = kTotal / median(inspect_s) / 1e6;
  std::printf("runs %d, bundle %llu bytes in %zu files, %d progress values delivered\n", runs,
              static_cast<unsigned long long>(kTotal), files.size(),
              MainLoopChannel::received.load());
  std::printf("sha256_file over the files  median %.1f MB/s\n", plain);
  std::printf("inspect through the bridge  median %.1f MB/s\n", inspected);
  std::printf("ratio inspect / sha256_file  %.3f\n", inspected / plain);
  std::printf("longest main-loop gap        %.2f ms while hashing, %.2f ms idle (timer 1 ms)\n",
              busy_longest_ms, ticks.longest_ms);
  return 0;
}
