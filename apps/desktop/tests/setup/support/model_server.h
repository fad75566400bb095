// The loopback HTTPS server that test builds download catalogue models
// from (tests-bin/fetch_test_server), on the fixed port the test catalogue
// names. One server at a time per build folder: the constructor waits for
// an exclusive lock that other test processes hold while they serve.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::desktop::testing {

// The test models, by the file name the test catalogue gives them.
std::filesystem::path test_model(const std::string& file_name);

class ModelServer {
 public:
  // `args` are the server's own options after the certificate, port and
  // log options, such as "--serve", "stories260K.gguf=...".
  explicit ModelServer(std::vector<std::string> args);
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  ~ModelServer();

  // Every request so far: "GET /path?query range=bytes=N- headers=...".
  std::vector<std::string> requests() const;

  // The serving options for both test models under their own names.
  static std::vector<std::string> both_models();

 private:
  int lock_fd_ = -1;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// Takes the server lock without serving, for tests that must prove that
// nothing reached the network.
class ServerLock {
 public:
  ServerLock();
  ~ServerLock();

 private:
  int fd_ = -1;
};

}  // namespace velmora::desktop::testing
