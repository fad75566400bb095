// Channel figures of the command bridge, in a real WebKit view (run under a
// display, e.g. Xvfb):
//  - throughput: a task sends N values on a page channel, one evaluation per
//    value, as fast as it can; the page counts them and calls `done` at the
//    last. Reference: the same N values evaluated straight from the main
//    thread, without the bridge's queue.
//  - added latency at 50 values/s: each value carries its native send time;
//    the page echoes it with a command, so one sample is a full native round
//    trip (worker -> page -> bridge). Reference: the same round trip for a
//    value evaluated straight from the main thread.
// Usage: bridge_bench [values] [runs]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "shell/web_view.h"

using namespace velmora::desktop;
using Clock = std::chrono::steady_clock;

namespace {

const char* page = R"html(<!doctype html><title>bench</title><script>
const core = window.__VELMORA__.core;
let seen = 0, expected = 0;
window.__raw = (handle, value) => { if (++seen === expected) core.invoke('done', {}); };
window.count = (n) => {
  seen = 0; expected = n;
  const out = new core.Channel(() => { if (++seen === expected) core.invoke('done', {}); });
  core.invoke('stream', { out, count: n, rate: 0 });
};
window.raw = (n) => { seen = 0; expected = n; };
window.echo = (n, rate) => {
  const out = new core.Channel((v) => core.invoke('echo', v));
  core.invoke('stream', { out, count: n, rate });
};
window.__rawEcho = (v) => core.invoke('echo', v);
core.invoke('ready', {});
</script>)html";

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

struct Bench {
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;
  bool flag = false;
  std::vector<double> round_trips;
  std::size_t wanted = 0;

  void arm(std::size_t n) {
    std::lock_guard lock(mutex);
    flag = false;
    round_trips.clear();
    wanted = n;
  }
  void signal() {
    std::lock_guard lock(mutex);
    flag = true;
    g_main_loop_quit(loop);
  }
  void run_until_signalled() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (flag) return;
      }
      g_main_loop_run(loop);
    }
  }
  void eval(const std::string& js) {
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t values = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bridge_bench needs a display\n");
    return 1;
  }
  Bench bench;
  bench.loop = g_main_loop_new(nullptr, FALSE);
  Bridge bridge;
  bridge.add_inline("ready", [&]() -> Outcome { bench.signal(); return nullptr; });
  bridge.add_inline("done", [&]() -> Outcome { bench.signal(); return nullptr; });
  bridge.add_inline(
      "echo",
      [&](double sent) -> Outcome {
        std::lock_guard lock(bench.mutex);
        bench.round_trips.push_back(now_us() - sent);
        if (bench.round_trips.size() == bench.wanted) {
          bench.flag = true;
          g_main_loop_quit(bench.loop);
        }
        return nullptr;
      },
      "t");
  bridge.add_task(
      "stream",
      [&](ChannelPtr out, std::uint64_t count, std::uint64_t rate) -> Outcome {
        const auto period = rate ? std::chrono::microseconds(1'000'000 / rate)
                                 : std::chrono::microseconds(0);
        auto next = Clock::now();
        for (std::uint64_t i = 0; i < count; ++i) {
          if (rate) {
            std::this_thread::sleep_until(next);
            next += period;
          }
          if (!out->send({{"i", i}, {"t", now_us()}})) return std::unexpected(std::string("closed"));
        }
        return nullptr;
      },
      "out", "count", "rate");

  WebKitWebContext* context = make_web_context(std::nullopt, false);
  bench.view = make_web_view(context, bridge, false);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  gtk_widget_show_all(window);
  bench.arm(0);
  webkit_web_view_load_html(bench.view, page, "velmora://app/bench.html");
  bench.run_until_signalled();

  std::vector<double> bridged, raw;
  for (int r = 0; r < runs; ++r) {
    bench.arm(0);
    auto start = Clock::now();
    bench.eval("count(" + std::to_string(values) + ")");
    bench.run_until_signalled();
    bridged.push_back(values / std::chrono::duration<double>(Clock::now() - start).count());

    bench.arm(0);
    bench.eval("raw(" + std::to_string(values) + ")");
    start = Clock::now();
    // The same text a channel value becomes, without the queue and the thread hop.
    for (std::size_t i = 0; i < values; ++i) {
      bench.eval("window.__raw(1," + nlohmann::json({{"i", i}, {"t", now_us()}}).dump() + ")");
    }
    bench.run_until_signalled();
    raw.push_back(values / std::chrono::duration<double>(Clock::now() - start).count());
  }

  // 50 values/s for 10 s through the bridge, then the same pace straight from the main thread.
  const std::size_t paced = 500;
  bench.arm(paced);
  bench.eval("echo(" + std::to_string(paced) + ", 50)");
  bench.run_until_signalled();
  const auto bridge_trips = bench.round_trips;

  bench.arm(paced);
  std::size_t sent = 0;
  struct Pace {
    Bench* bench;
    std::size_t* sent;
    std::size_t total;
  } pace{&bench, &sent, paced};
  g_timeout_add(20, [](gpointer data) -> gboolean {
    auto* p = static_cast<Pace*>(data);
    char js[96];
    std::snprintf(js, sizeof js, "__rawEcho({i:%zu,t:%.3f})", *p->sent, now_us());
    p->bench->eval(js);
    return ++*p->sent < p->total ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, &pace);
  bench.run_until_signalled();
  const auto raw_trips = bench.round_trips;

  std::printf("values per run %zu, runs %d\n", values, runs);
  std::printf("throughput values/s: bridge median %.0f (min %.0f), main-thread reference median %.0f, ratio %.2f\n",
              median(bridged), *std::min_element(bridged.begin(), bridged.end()), median(raw),
              median(bridged) / median(raw));
  std::printf("round trip at 50/s (%zu values) ms: bridge p50 %.2f p99 %.2f max %.2f; reference p50 %.2f p99 %.2f; p99 ratio %.2f\n",
              bridge_trips.size(), percentile(bridge_trips, 0.5) / 1000,
              percentile(bridge_trips, 0.99) / 1000, percentile(bridge_trips, 1.0) / 1000,
              percentile(raw_trips, 0.5) / 1000, percentile(raw_trips, 0.99) / 1000,
              percentile(bridge_trips, 0.99) / percentile(raw_trips, 0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
