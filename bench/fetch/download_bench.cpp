// fetch_download_bench URL DEST SHA256 BYTES CA_FILE: one download through
// the library. Prints "transfer=S total=S" in seconds: transfer runs from the
// call to the Verifying record (the network part, comparable to a plain
// HTTP client), total until the verified file is in place; then
// "peak_rss_kib=N", the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "velmora/fetch/download.h"

using namespace velmora::fetch;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: fetch_download_bench URL DEST SHA256 BYTES CA_FILE\n");
    return 2;
  }
  auto request = Request::make(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (!request) return 2;
  Settings settings;
  settings.ca_file = argv[5];
  SystemVolume volume;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> verifying;
  auto result = download(*request, Control{}, volume,
                         [&](Progress p) {
                           if (p.phase == Phase::Verifying && !verifying) verifying = Clock::now();
                         },
                         settings);
  const auto end = Clock::now();
  if (!result) {
    std::fprintf(stderr, "fetch_download_bench: %s\n", describe(result.error()).c_str());
    return 1;
  }
  const auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("transfer=%.4f total=%.4f peak_rss_kib=%ld\n", secs(verifying.value_or(end)), secs(end),
              usage.ru_maxrss);
  return 0;
}
