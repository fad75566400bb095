// The compiled-in catalogue and host policy, as plain data. The definitions
// are generated at build time from a JSON file: the application always gets
// the real one (catalogue.json beside this folder); test and demo programs
// get one that points at a loopback server (see CMakeLists.txt here).
//
// This header is all a catalogue library compiles against: the application
// includes it, never the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::desktop::setup {

// Where models come from: the hosting service's base and the delivery hosts
// it may redirect to. `ca_file` is empty for the system's certificate store.
struct Hosts {
  std::string_view hub_base;
  std::array<std::string_view, 2> delivery_prefixes;
  std::string_view ca_file;
  std::uint64_t stall_limit_ms = 0;  // a body silent this long is an interruption
};

namespace built_in {

// How a model picks each next token: the values its publisher recommends.
// A temperature of 0 is greedy decoding, where the other three do nothing.
struct Sampling {
  double temperature = 0;
  double top_p = 1;
  std::uint32_t top_k = 0;  // 0: no limit
  double min_p = 0;
};

// One catalogue entry; every value is a constant of the program.
struct Entry {
  std::string_view id;
  std::string_view name;
  std::string_view url;     // hub base + owner/repository/resolve/commit/file.gguf
  std::string_view sha256;  // 64 lower-case hex characters
  std::uint64_t bytes = 0;
  std::uint64_t kv_bytes = 0;  // attention cache per token of context
  std::uint32_t layers = 0;    // repeating blocks: what a card takes a share of
  // Sampling while the model reasons before it answers, and when it is asked
  // to answer straight away (models that do not reason use the same values).
  Sampling thinking;
  Sampling direct;
  // Nothing: a fresh seed every turn, so that "Try again" can give another
  // reply. Test catalogues fix it, so that replies repeat exactly.
  std::optional<std::uint32_t> seed;
};

// In catalogue order: "compact", then "extended".
extern const std::array<Entry, 2> models;
extern const Hosts hosts;

}  // namespace built_in
}  // namespace velmora::desktop::setup
