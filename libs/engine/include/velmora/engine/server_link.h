// A client's handle on the supervised server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace velmora::engine {

struct SupervisorShared;

// What a client of the supervised server holds: which launch is serving, a
// proof that a connection reached it, and a way to report that it has gone
// quiet. Safe from any thread, and valid after the supervisor is gone (there
// is then no serving launch).
// Thread-safe: any thread may call it; copies share the supervisor's state.
class ServerLink {
 public:
  ServerLink() = default;
  explicit ServerLink(std::shared_ptr<SupervisorShared> shared) : shared_(std::move(shared)) {}

  // The number of the launch now serving (it passed its readiness checks and
  // is watched), or 0 while the server starts, is relaunched, or supervision
  // has ended.
  std::uint64_t serving() const;

  // Waits for a serving launch while one may still come (a relaunch after a
  // crash or a hang), at most the supervisor's start wait limit; gives 0 when
  // supervision ended, on that limit, or as soon as `cancelled` holds (looked
  // at every 20 ms).
  std::uint64_t await_serving(const std::function<bool()>& cancelled) const;

  // The port `launch` serves on, or 0 once it no longer serves.
  std::uint16_t port(std::uint64_t launch) const;

  // True only while `launch` serves and every socket listening on
  // 127.0.0.1 at its port belongs to its process or their relatives. Call it
  // on an open connection, before sending anything.
  bool genuine(std::uint64_t launch) const;

  // The client has heard nothing from `launch` for a while: its health is
  // checked at once rather than at the next regular check.
  void suspect(std::uint64_t launch) const;

 private:
  std::shared_ptr<SupervisorShared> shared_;
};

}  // namespace velmora::engine
