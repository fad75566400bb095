// Runs llama-server as a supervised child on 127.0.0.1: reserves a port,
// makes a per-launch token, proves the server answers with the token and
// refuses without it, restarts it after a crash with a growing back-off up to
// a fixed limit, and stops its whole process group on shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "velmora/contracts/error.h"
#include "velmora/engine/server_link.h"
#include "velmora/engine/supervisor_config.h"

namespace velmora::engine {

// The supervisor's errors are of kind `internal` for its own faults, `port_taken` when
// another process kept taking the server's port until the restart limit, and
// `failure` for all others.
using contracts::Error;
using contracts::ErrorKind;

// Start, shutdown and moves on one owner thread; the const calls from any thread while it lives.
class Supervisor {
 public:
  // Blocks until the server is ready, supervision failed, or the wait limit.
  static std::expected<Supervisor, Error> start(SupervisorConfig config);

  Supervisor(Supervisor&&) noexcept;
  Supervisor& operator=(Supervisor&&) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Shuts down; the result is discarded.
  ~Supervisor();

  // The failure supervision ended with, if any; nothing once stopping.
  std::optional<Error> status() const;

  // True once the server runs with the fallback arguments.
  bool on_fallback() const;

  // Stops the server and joins the thread. Calling it again succeeds at once.
  std::expected<void, Error> shutdown();

  // The port of the current launch. It changes only when another process
  // takes it, and then before the next launch serves.
  std::uint16_t port() const;
  ServerLink link() const { return ServerLink(shared_); }
  const std::string& token() const { return token_; }
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  Supervisor() = default;

  std::string token_;
  std::filesystem::path log_path_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<SupervisorShared> shared_;
  std::thread thread_;
};

}  // namespace velmora::engine
