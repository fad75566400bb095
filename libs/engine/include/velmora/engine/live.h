// One running launch of the server: its process group and its output pumps.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "velmora/engine/child.h"
#include "velmora/engine/pumps.h"

namespace velmora::engine {

// One running launch. Releasing it stops the child with a 200 ms grace.
// Not thread-safe: one owner thread (the supervision thread).
class Live {
 public:
  Live(SupervisedChild child, std::optional<Pumps> pumps)
      : pumps_(std::move(pumps)), child_(std::move(child)) {}
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() { stop(std::chrono::milliseconds(200)); }

  // Terminates the group, then joins the pumps (which reach end of file
  // because every writer is dead). Never fails.
  void stop(std::chrono::nanoseconds grace);

  SupervisedChild& child() { return child_; }

 private:
  std::optional<Pumps> pumps_;
  SupervisedChild child_;
};

}  // namespace velmora::engine
