// A tmpfs of a given size mounted at a folder, so that writes meet a real
// full disk. Mounting needs privileges. An ordinary user has them in a user
// and mount namespace of its own, so a test that cannot mount here runs
// itself again in one (VELMORA_NEED_SMALL_VOLUME) and only skips where the
// kernel refuses such namespaces too.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::fetch::testing {

class SmallVolume {
 public:
  SmallVolume(std::filesystem::path at, std::uint64_t bytes) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("velmora-test", at_.c_str(), "tmpfs", kFlags, options.c_str()) != 0) {
      why_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  explicit operator bool() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Makes room, as when another program frees some.
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | kFlags, options.c_str()) == 0;
  }

 private:
  static constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

// The outcome of running the current test again in a namespace of its own.
struct Rerun {
  bool ran = false;  // false: it could not run there, and why says what stopped it
  int status = -1;   // the child's exit status: 0 when the test passed there
  std::string why;
};

inline constexpr const char* kInNamespace = "VELMORA_TEST_IN_OWN_NAMESPACE";

// Runs ARGS with ENVP and waits at most five minutes: the exit status, or
// -1 with why set.
inline int run_and_wait(std::vector<std::string> args, std::vector<char*> envp, std::string& why) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); err != 0) {
    why = std::string("cannot start unshare: ") + std::strerror(err);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      why = "it did not end within five minutes";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs this test program again, filtered to the current test, under
// `unshare -rm`: the user mapped to root in new user and mount namespaces,
// with the same network and files.
inline Rerun rerun_in_namespace() {
  Rerun out;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  if (run_and_wait({"unshare", "-rm", "--", "true"}, env, out.why) != 0) {
    if (out.why.empty()) out.why = "this kernel gives no user namespace either";
    return out;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    out.why = "cannot find this test program: " + ec.message();
    return out;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string marker = std::string(kInNamespace) + "=1";
  env.push_back(marker.data());
  out.ran = true;
  out.status = run_and_wait({"unshare", "-rm", "--", self.string(), filter}, env, out.why);
  return out;
}

}  // namespace velmora::fetch::testing

// Use right after constructing a SmallVolume in a test body: when it could
// not be mounted here, the test runs again in its own namespace and this
// run reports that outcome; in that namespace a failed mount is a failure.
#define VELMORA_NEED_SMALL_VOLUME(small)                                                       \
  if (!(small)) {                                                                              \
    if (std::getenv(::velmora::fetch::testing::kInNamespace)) FAIL() << (small).why();         \
    const auto rerun = ::velmora::fetch::testing::rerun_in_namespace();                        \
    if (!rerun.ran) GTEST_SKIP() << (small).why() << "; " << rerun.why;                        \
    EXPECT_EQ(rerun.status, 0) << "the test in its own namespace failed (its output is above)" \
                               << (rerun.why.empty() ? "" : ": ") << rerun.why;                \
    return;                                                                                    \
  }
