#include "setup/support/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/fetch/hash.h"

namespace velmora::desktop::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMarker = "VELMORA_TEST_BUNDLE";

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

void remove_tree() {
  if (const char* dir = std::getenv(kMarker)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Runs before main(): copy the program into a fresh tree and start it there.
[[maybe_unused]] const bool relocated = [] {
  if (std::getenv(kMarker) != nullptr) {
    std::atexit(remove_tree);
    return true;
  }
  std::string dir_template = (fs::temp_directory_path() / "velmora-bundle-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const fs::path dir = dir_template;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path program = dir / "bin" / self.filename();
  fs::create_directories(dir / "bin");
  fs::copy_file(self, program);
  setenv(kMarker, dir.c_str(), 1);
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  std::perror("execv");
  std::exit(2);
}();

void write_pattern(const fs::path& file, std::uint64_t bytes, unsigned seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  std::uint64_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

fs::path Bundle::root() { return std::getenv(kMarker); }

void Bundle::install(const std::map<std::string, std::uint64_t>& libraries,
                     std::uint64_t engine_bytes) {
  std::error_code ec;
  fs::remove_all(frameworks(), ec);
  fs::remove_all(root() / "Resources", ec);
  fs::remove_all(engine(), ec);
  fs::create_directories(frameworks());
  fs::create_directories(root() / "Resources");
  nlohmann::json listing = nlohmann::json::object();
  write_pattern(engine(), engine_bytes, 1);
  listing["llama-server"] = hex_digest(engine());
  unsigned seed = 2;
  for (const auto& [name, bytes] : libraries) {
    write_pattern(frameworks() / name, bytes, seed++);
    listing[name] = hex_digest(frameworks() / name);
  }
  std::ofstream(manifest()) << listing.dump(2);
}

std::string hex_digest(const fs::path& file) {
  auto digest = fetch::sha256_file(file);
  if (!digest) {
    std::cerr << "cannot hash " << file << "\n";
    std::abort();
  }
  return fetch::to_hex(*digest);
}

}  // namespace velmora::desktop::testing
