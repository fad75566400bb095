// The application's own engine check against the bundle this build ships:
// it passes as built, and fails with "runtime" once any listed file changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "runtime/verify.h"

namespace {

namespace fs = std::filesystem;
using velmora::desktop::ReasonWord;
using velmora::desktop::runtime::verify;

const fs::path kBundle = VELMORA_BUNDLE_DIR;

struct Bundle {
  fs::path engine, frameworks, manifest;
};

Bundle at(const fs::path& root) {
  return {root / "bin" / "llama-server", root / "Frameworks", root / "Resources" / "components.json"};
}

std::vector<std::string> listed(const fs::path& manifest) {
  std::ifstream in(manifest);
  const auto manifest_json = nlohmann::json::parse(in);  // sorted by name, as the check goes
  std::vector<std::string> names;
  for (const auto& [name, digest] : manifest_json.items()) names.push_back(name);
  return names;
}

void flip_first_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x01);
  f.seekp(0);
  f.write(&c, 1);
}

TEST(ShippedBundle, PassesTheEngineCheck) {
  const Bundle b = at(kBundle);
  const auto names = verify(b.engine, b.frameworks, b.manifest, nullptr);
  ASSERT_TRUE(names.has_value()) << names.error();
  for (const char* expected : {"llama-server", "libllama.so.0", "libggml-base.so.0", "libggml-cpu-x64.so"})
    EXPECT_NE(std::find(names->begin(), names->end(), expected), names->end()) << expected;
  EXPECT_EQ(*names, listed(b.manifest));  // every member checked, none skipped
}

TEST(ShippedBundle, AnyAlteredFileFailsTheCheck) {
  // Work on a copy: other tests run the shipped engine at the same time.
  const fs::path root = fs::temp_directory_path() / ("engine-bundle-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "Resources");
  fs::copy(kBundle / "Frameworks", root / "Frameworks");
  fs::copy_file(kBundle / "bin" / "llama-server", root / "bin" / "llama-server");
  fs::copy_file(kBundle / "Resources" / "components.json", root / "Resources" / "components.json");
  const Bundle b = at(root);
  ASSERT_TRUE(verify(b.engine, b.frameworks, b.manifest, nullptr).has_value());

  for (const auto& name : listed(b.manifest)) {
    const fs::path file = name == "llama-server" ? b.engine : b.frameworks / name;
    flip_first_byte(file);
    const auto result = verify(b.engine, b.frameworks, b.manifest, nullptr);
    EXPECT_EQ(result, std::unexpected(ReasonWord::runtime)) << name;
    flip_first_byte(file);
  }
  ASSERT_TRUE(verify(b.engine, b.frameworks, b.manifest, nullptr).has_value());
  fs::remove_all(root);
}

}  // namespace
