// One child process in a process group of its own, with standard input on
// the null device and its standard output and error captured through pipes.
// Stopping it always reaches the whole group, so nothing the server started
// outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/engine/io_error.h"

namespace velmora::engine {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the inherited environment (replacing a variable of the
  // same name).
  std::vector<std::pair<std::string, std::string>> env;
  // The folder the child starts in; empty keeps ours.
  std::filesystem::path dir{};
  // Inherited variables whose names start with one of these are not passed
  // on (`env` still sets such names).
  std::vector<std::string> unset_prefixes{};
};

// The wait status of a child.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  int code() const;    // meaningful when exited()
  int signal() const;  // meaningful when !exited()
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string text() const;
};

// Not thread-safe: one owner thread (the supervision thread).
class SupervisedChild {
 public:
  static std::expected<SupervisedChild, IoError> spawn(const Command& command);

  SupervisedChild(SupervisedChild&& other) noexcept;
  SupervisedChild& operator=(SupervisedChild&&) = delete;
  SupervisedChild(const SupervisedChild&) = delete;
  ~SupervisedChild();

  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL
  // to the group; the child is reaped afterwards.
  std::expected<ExitStatus, IoError> terminate(std::chrono::nanoseconds grace);

  // Non-blocking. An exit releases the handle at once (the child is reaped
  // and any pipe ends still held are closed).
  std::expected<std::optional<ExitStatus>, IoError> poll_exit();

  // Non-blocking look at the child that keeps the handle; a seen exit is kept.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

  // The parent's read ends, for the pumps; -1 once taken.
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

  pid_t pid() const { return pid_; }
  std::int32_t pgid() const { return pgid_; }
  bool reaped() const { return !held_; }

 private:
  SupervisedChild(pid_t pid, int out, int err);
  void release();
  void kill_group(int signal) const;

  pid_t pid_;
  std::int32_t pgid_;
  bool held_ = true;
  std::optional<ExitStatus> seen_;
  int stdout_fd_;
  int stderr_fd_;
};

// The exit status if the child exits within `timeout`, nothing if it still
// runs then. Polls at least once, in slices of at most 20 ms.
std::expected<std::optional<ExitStatus>, IoError> wait_timeout(SupervisedChild& child,
                                                               std::chrono::nanoseconds timeout);

}  // namespace velmora::engine
