// A real installation tree around the running test program.
//
// The engine is found beside the running executable, so a program that
// links this moves itself into a fresh temporary tree before main() runs:
//
//   <tmp>/bin/<program>            (plays bin/velmora)
//   <tmp>/bin/llama-server         (written by Bundle::install)
//   <tmp>/Frameworks/...           (the engine's libraries)
//   <tmp>/Resources/components.json
//
// Every test process gets its own tree, removed when it exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace velmora::desktop::testing {

class Bundle {
 public:
  // The tree the running program lives in.
  static std::filesystem::path root();
  static std::filesystem::path engine() { return root() / "bin" / "llama-server"; }
  static std::filesystem::path frameworks() { return root() / "Frameworks"; }
  static std::filesystem::path manifest() { return root() / "Resources" / "components.json"; }

  // Writes the engine and `libraries` (name -> size in bytes, deterministic
  // content) and a manifest listing them all with their digests; clears
  // whatever an earlier install left.
  static void install(const std::map<std::string, std::uint64_t>& libraries,
                      std::uint64_t engine_bytes = 4096);
};

// sha256 of a file, as 64 lower-case hex characters.
std::string hex_digest(const std::filesystem::path& file);

}  // namespace velmora::desktop::testing
