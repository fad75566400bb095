#include "server_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::fetch::testing {

std::filesystem::path make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-fetch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

TestServer& TestServer::get() {
  static TestServer server;
  return server;
}

TestServer::TestServer() {
  dir_ = make_temp_dir();
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

void TestServer::start() {
  const std::filesystem::path bin = FETCH_TEST_BIN_DIR;
  root_ = dir_ / "root";
  std::filesystem::create_directory(root_);
  ca_ = dir_ / "ca.pem";
  log_ = dir_ / "requests.log";
  const std::string make_ca = (bin / "make-test-ca.sh").string() + " " + dir_.string();
  if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("could not make the test certificates");

  const std::string exe = (bin / "fetch_test_server").string();
  const std::string cert = (dir_ / "server.pem").string(), key = (dir_ / "server.key").string();
  const std::string port_file = (dir_ / "port").string();
  const std::string root = root_.string(), log = log_.string();
  std::vector<const char*> argv = {exe.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
                                   "--port", "0", "--port-file", port_file.c_str(),
                                   "--root", root.c_str(), "--log", log.c_str(), "--exit-with-parent", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
    throw std::runtime_error("could not start fetch_test_server");
  posix_spawn_file_actions_destroy(&actions);

  // Generous: a machine busy with parallel builds can be slow to start a program.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(port_file)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("fetch_test_server exited at start, status " + std::to_string(status));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fetch_test_server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  origin_ = "https://127.0.0.1:" + std::to_string(std::stoi(read_file(port_file)));
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> TestServer::requests(std::string_view containing) const {
  std::vector<std::string> out;
  std::ifstream f(log_);
  for (std::string line; std::getline(f, line);)
    if (line.find(containing) != std::string::npos) out.push_back(line);
  return out;
}

Settings TestServer::settings() const {
  Settings s;
  s.policy.hub_base = origin_ + "/hub/";
  s.policy.delivery_prefixes = {origin_ + "/cdn/", origin_ + "/cdn2/"};
  s.ca_file = ca_;
  // Short enough to keep stall tests quick, long enough for a loaded machine.
  s.hub.read_timeout = std::chrono::milliseconds(1000);
  s.other.read_timeout = std::chrono::milliseconds(1000);
  s.stall_limit = std::chrono::milliseconds(1000);
  return s;
}

}  // namespace velmora::fetch::testing
