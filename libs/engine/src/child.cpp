#include "velmora/engine/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace velmora::engine {

namespace {

using std::chrono::nanoseconds;
constexpr nanoseconds kSlice = std::chrono::milliseconds(20);

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Everything the child needs is built before fork: after it, in a program
// with threads, only async-signal-safe calls are allowed.
struct ExecImage {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;

  explicit ExecImage(const Command& command) : dir(command.dir.string()) {
    // A later entry for the same name wins.
    std::map<std::string, std::string> overrides;
    for (const auto& [name, value] : command.env) overrides[name] = value;
    std::vector<std::string> args{command.program.string()};
    args.insert(args.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      const bool dropped = std::any_of(command.unset_prefixes.begin(), command.unset_prefixes.end(),
                                       [&](const std::string& prefix) { return name.starts_with(prefix); });
      if (!dropped && !overrides.contains(name)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    strings.reserve(args.size() + env.size());
    for (auto& a : args) argv.push_back(strings.emplace_back(std::move(a)).data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(strings.emplace_back(std::move(e)).data());
    envp.push_back(nullptr);
  }
};

[[noreturn]] void exec_child(const ExecImage& image, pid_t parent, int null_fd, int out, int err,
                             int report) {
  ::setpgid(0, 0);
  // Die with the thread that spawned us, so a killed Velmora leaves no
  // server behind; the check covers a parent that died before the prctl.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // The application ignores SIGPIPE and may block signals; the server must
  // start from the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  if (!image.dir.empty() && ::chdir(image.dir.c_str()) != 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string ExitStatus::text() const {
  if (exited()) return "exit status: " + std::to_string(code());
  const char* abbrev = ::sigabbrev_np(signal());
  std::string out = "signal: " + std::to_string(signal());
  if (abbrev) out += std::string(" (SIG") + abbrev + ")";
  if (WCOREDUMP(raw)) out += " (core dumped)";
  return out;
}

SupervisedChild::SupervisedChild(pid_t pid, int out, int err)
    : pid_(pid), pgid_(pid), stdout_fd_(out), stderr_fd_(err) {}

SupervisedChild::SupervisedChild(SupervisedChild&& other) noexcept
    : pid_(other.pid_),
      pgid_(std::exchange(other.pgid_, 0)),
      held_(std::exchange(other.held_, false)),
      seen_(other.seen_),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

SupervisedChild::~SupervisedChild() {
  if (!held_) {
    kill_group(SIGKILL);  // whatever the server left in its group dies with the handle
  } else {
    (void)terminate(std::chrono::milliseconds(200));
  }
  close_fd(&stdout_fd_);
  close_fd(&stderr_fd_);
}

std::expected<SupervisedChild, IoError> SupervisedChild::spawn(const Command& command) {
  const ExecImage image(command);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto fail = [&](int e) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1]}) close_fd(fd);
    if (null_fd >= 0) ::close(null_fd);
    return std::unexpected(errno_error(e));
  };
  if (null_fd < 0) return fail(errno);
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    return fail(errno);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) exec_child(image, parent, null_fd, out[1], err[1], report[1]);

  ::setpgid(pid, pid);  // also from this side, so signals never race the child's own call
  ::close(null_fd);
  close_fd(&out[1]);
  close_fd(&err[1]);
  close_fd(&report[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(&report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_fd(&out[0]);
    close_fd(&err[0]);
    return std::unexpected(errno_error(exec_errno));
  }
  return SupervisedChild(pid, out[0], err[0]);
}

void SupervisedChild::kill_group(int signal) const {
  if (pgid_ > 0) ::kill(-pgid_, signal);
}

void SupervisedChild::release() {
  held_ = false;
  close_fd(&stdout_fd_);
  close_fd(&stderr_fd_);
}

std::expected<std::optional<ExitStatus>, IoError> SupervisedChild::try_wait() {
  if (seen_) return seen_;
  if (!held_) return std::unexpected(io_error(std::errc::invalid_argument, "child already reaped"));
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      seen_ = ExitStatus{st};
      return seen_;
    }
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

std::expected<std::optional<ExitStatus>, IoError> SupervisedChild::poll_exit() {
  auto status = try_wait();
  if (status && *status) release();
  return status;
}

std::expected<ExitStatus, IoError> SupervisedChild::terminate(nanoseconds grace) {
  if (!held_) {
    kill_group(SIGKILL);
    return std::unexpected(io_error(std::errc::invalid_argument, "child already reaped"));
  }
  std::optional<ExitStatus> status;
  if (pgid_ > 0) {
    if (::kill(-pgid_, SIGTERM) != 0) {
      kill_group(SIGKILL);
    } else {
      auto waited = wait_timeout(*this, grace);
      if (!waited) return std::unexpected(waited.error());
      status = *waited;
      // Also takes down whatever the server left behind in its group.
      kill_group(SIGKILL);
    }
  }
  release();
  if (!seen_) ::kill(pid_, SIGKILL);  // not yet waited for, so the pid is still ours
  if (status) return *status;
  if (seen_) return *seen_;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) {
      seen_ = ExitStatus{st};
      return *seen_;
    }
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

std::expected<std::optional<ExitStatus>, IoError> wait_timeout(SupervisedChild& child,
                                                               nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) return status;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return std::nullopt;
    std::this_thread::sleep_for(std::min<nanoseconds>(timeout - elapsed, kSlice));
  }
}

}  // namespace velmora::engine
