// fetch_get: one download from the command line, through the library.
//   fetch_get URL DEST SHA256 BYTES [--ca FILE] [--hub BASE] [--delivery PREFIX]...
// Prints the final progress line and exits 0 on success, 1 on a download
// error, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/fetch/download.h"

using namespace velmora::fetch;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fetch_get URL DEST SHA256 BYTES [--ca FILE] [--hub BASE] [--delivery PREFIX]...\n");
    return 2;
  }
  Settings settings;
  for (int i = 5; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ca") settings.ca_file = argv[i + 1];
    else if (flag == "--hub") settings.policy.hub_base = argv[i + 1];
    else if (flag == "--delivery") settings.policy.delivery_prefixes.push_back(argv[i + 1]);
    else return 2;
  }
  auto request = Request::make(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (!request) {
    std::fprintf(stderr, "fetch_get: %s\n", describe(request.error()).c_str());
    return 2;
  }
  SystemVolume volume;
  auto result = download(*request, Control{}, volume, [](Progress) {}, settings);
  if (!result) {
    std::fprintf(stderr, "fetch_get: %s\n", describe(result.error()).c_str());
    return 1;
  }
  return 0;
}
