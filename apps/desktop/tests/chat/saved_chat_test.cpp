#include "chat/saved_chat.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/bridge_harness.h"

namespace velmora::desktop::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "velmora-saved-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SavedChat, TheSaveCommandWritesWhereTheDialogChoseAndReplacesWhole) {
  Folder folder;
  const fs::path target = folder.path / "chat.md";
  { std::ofstream(target) << "an older, longer file that must not show through"; }
  testing::BridgeHarness h;
  h.save_answer = target.string();
  const std::string text = "# A chat\n\n## You\n\nhello\n";
  auto outcome = h.invoke("save", nlohmann::json{{"title", "Save chat"}, {"name", "A chat.md"}, {"text", text}}.dump());
  ASSERT_EQ(outcome, Outcome(true));
  EXPECT_EQ(h.save_asked, std::make_pair(std::string("Save chat"), std::string("A chat.md")));
  EXPECT_EQ(read(target), text);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"chat.md"}) << "no temporary file left";
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));

  h.save_answer.reset();  // the user cancels
  EXPECT_EQ(h.invoke("save", R"({"title":"t","name":"n","text":"other"})"), Outcome(nullptr));
  EXPECT_EQ(read(target), text);
  EXPECT_FALSE(h.invoke("save", R"({"title":"t","name":"n"})").has_value()) << "no text: refused by the bridge";
}

TEST(SavedChat, ARefusedWriteLeavesTheOldFileAndNothingElse) {
  Folder folder;
  // A folder that is gone by the time the dialog answers, and one that takes
  // no new files from anyone (not even root).
  for (const fs::path target : {folder.path / "gone" / "chat.md", fs::path("/proc/chat.md")}) {
    auto written = write_saved_chat(target.string(), "text");
    ASSERT_FALSE(written) << target;
    EXPECT_EQ(written.error(), ReasonWord::storage) << target;
  }
  EXPECT_TRUE(folder.names().empty());

  // A full disk, as the process's file size limit makes one: the write
  // fails part-way, and the file the user had stays as it was.
  const fs::path target = folder.path / "chat.md";
  { std::ofstream(target) << "kept"; }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_saved_chat(target.string(), std::string(100000, 'x'));
    ::_exit(!written && written.error() == ReasonWord::space ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write reports a full disk";
  EXPECT_EQ(read(target), "kept");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"chat.md"});
}

}  // namespace
}  // namespace velmora::desktop::chat
