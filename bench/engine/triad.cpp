// The machine's memory-bandwidth ceiling, the reference for the engine's
// generation speed: a STREAM-like triad, a[i] = b[i] + s * c[i], over arrays
// far larger than any cache, split across N threads that persist for the
// whole run (as the engine's OpenMP workers do). Reports the best of the
// repetitions, counting 24 bytes per element as STREAM does.
//
//   triad_bench [threads] [MiB per array] [repetitions]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : std::thread::hardware_concurrency();
  const std::size_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 256;
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const std::size_t n = mib * 1024 * 1024 / sizeof(double);
  std::vector<double> a(n), b(n), c(n);
  const double s = 3.0;

  std::vector<double> seconds(reps);
  std::chrono::steady_clock::time_point started;
  // Every thread first touches its own slice, so pages land near the core
  // that streams them; then all start each repetition together.
  std::barrier sync(threads + 1);
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t from = n * t / threads, to = n * (t + 1) / threads;
      for (std::size_t i = from; i < to; ++i) a[i] = 0, b[i] = 1, c[i] = 2;
      sync.arrive_and_wait();
      for (int r = 0; r < reps; ++r) {
        sync.arrive_and_wait();
        for (std::size_t i = from; i < to; ++i) a[i] = b[i] + s * c[i];
        sync.arrive_and_wait();
      }
    });
  }
  sync.arrive_and_wait();
  for (int r = 0; r < reps; ++r) {
    started = std::chrono::steady_clock::now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    seconds[r] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  pool.clear();
  if (a[n / 2] != 7.0) return 1;  // the work was done, and not optimised away
  const double best = *std::min_element(seconds.begin(), seconds.end());
  std::printf("triad threads=%u MiB=%zu best_GBps=%.2f median_GBps=%.2f\n", threads, mib,
              24.0 * n / best / 1e9,
              (std::nth_element(seconds.begin(), seconds.begin() + reps / 2, seconds.end()),
               24.0 * n / seconds[reps / 2] / 1e9));
  return 0;
}
