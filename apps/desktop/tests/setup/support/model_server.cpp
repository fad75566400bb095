#include "setup/support/model_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace velmora::desktop::testing {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void die(const std::string& what) {
  std::cerr << "model server: " << what << "\n";
  std::abort();
}

fs::path tls_dir() { return fs::path(VELMORA_TEST_CA).parent_path(); }

// Other test processes of this build folder (or the demo's server) may hold
// it for a while; give up after two minutes rather than hang.
int take_lock() {
  fs::create_directories(tls_dir());
  const fs::path lock = tls_dir() / "server.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot open " + lock.string());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) die("another server holds " + lock.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

// The authority lives two days; a day-old one is made afresh. Called with
// the lock held.
void ensure_authority() {
  const fs::path ca = VELMORA_TEST_CA;
  std::error_code ec;
  const auto age = fs::file_time_type::clock::now() - fs::last_write_time(ca, ec);
  if (!ec && age < std::chrono::hours(24) && fs::exists(tls_dir() / "server.key")) return;
  const std::string command = std::string("sh '") + VELMORA_MAKE_TEST_CA + "' '" +
                              tls_dir().string() + "'";
  if (std::system(command.c_str()) != 0) die("could not make the test certificate authority");
}

}  // namespace

fs::path test_model(const std::string& file_name) {
  return fs::path(VELMORA_TEST_MODELS) / file_name;
}

std::vector<std::string> ModelServer::both_models() {
  return {"--serve", "stories260K.gguf=" + test_model("stories260K.gguf").string(), "--serve",
          "llama-2-tiny-random.gguf=" + test_model("llama-2-tiny-random.gguf").string()};
}

ModelServer::ModelServer(std::vector<std::string> args) {
  lock_fd_ = take_lock();
  ensure_authority();
  char dir_template[] = "/tmp/velmora-server-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) die("mkdtemp failed");
  dir_ = dir_template;
  const fs::path port_file = dir_ / "port";
  std::vector<std::string> all = {VELMORA_TEST_SERVER,
                                  "--cert", (tls_dir() / "server.pem").string(),
                                  "--key", (tls_dir() / "server.key").string(),
                                  "--port", std::to_string(VELMORA_TEST_PORT),
                                  "--port-file", port_file.string(),
                                  "--log", (dir_ / "requests.log").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) die("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave a server holding the port.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // A port that is still held by a server of a crashed test run makes the
  // server exit at once; wait a bounded time either way.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(port_file)) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      die("the server exited before listening on port " + std::to_string(VELMORA_TEST_PORT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server did not start within 5 seconds");
}

ModelServer::~ModelServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::vector<std::string> ModelServer::requests() const {
  std::ifstream in(dir_ / "requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ServerLock::ServerLock() : fd_(take_lock()) {}
ServerLock::~ServerLock() { ::close(fd_); }

}  // namespace velmora::desktop::testing
