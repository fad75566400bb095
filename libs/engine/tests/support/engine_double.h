// Where the tests find the stand-in server and how they set it up.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/engine/supervisor_config.h"

namespace velmora::engine::testing {

inline std::filesystem::path double_program() { return VELMORA_ENGINE_DOUBLE; }

// A fresh folder under the system temporary folder, removed on release.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Settings for the double that keep tests quick.
inline SupervisorConfig double_config(const std::filesystem::path& log_dir,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
  SupervisorConfig c;
  c.program = double_program();
  c.log_dir = log_dir;
  c.env = std::move(env);
  c.ready_timeout = std::chrono::seconds(5);
  c.poll_interval = std::chrono::milliseconds(20);
  c.stop_grace = std::chrono::milliseconds(500);
  return c;
}

// True while the process exists and is not a zombie waiting to be reaped.
inline bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls `done` every 10 ms for up to `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The squatter program, watching the servers this test process starts; it
// is killed on release. `record` receives every request it gets.
class Squatter {
 public:
  enum class Mode { before, beside, after, follow, v6only };  // see the program's options

  Squatter(const std::filesystem::path& record, const std::filesystem::path& ready, Mode mode = Mode::before) {
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> args{VELMORA_ENGINE_SQUATTER, "--parent", parent, "--record", record.string(),
                                  "--ready", ready.string()};
    if (mode == Mode::beside) args.push_back("--share");
    if (mode == Mode::after) args.push_back("--after");
    if (mode == Mode::follow) args.push_back("--follow");
    if (mode == Mode::v6only) args.push_back("--v6only");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace velmora::engine::testing
