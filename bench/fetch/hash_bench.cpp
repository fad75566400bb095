// fetch_hash_bench FILE: hashes FILE once with sha256_file and prints
// "seconds=S sha256=HEX".
#include <chrono>
#include <cstdio>

#include "velmora/fetch/hash.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_hash_bench FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto digest = velmora::fetch::sha256_file(argv[1]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!digest) {
    std::fprintf(stderr, "fetch_hash_bench: %s\n", digest.error().message.c_str());
    return 1;
  }
  std::printf("seconds=%.4f sha256=%s\n", seconds, velmora::fetch::to_hex(*digest).c_str());
  return 0;
}
