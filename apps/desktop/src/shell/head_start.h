// A command started before the page asks for it. The window's first screen
// waits for the setup inspection, which hashes the engine's files; begun
// while GTK and WebKit are still starting, its answer is ready, or nearly,
// when the page makes that first request.
//
// The early run records what it sends on its channel. The first matching
// request from the page, if it comes soon enough, takes it over: the page's
// channel gets the recorded values and then the rest, in order, and the call
// settles with the early run's outcome. Any other request, and every later
// one, goes to the bridge as usual.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bridge.h"

namespace velmora::desktop {

// Main thread: `begin` and `claim`; the early run itself is a bridge task.
class HeadStart {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `name` at once through `bridge` with the arguments
  // {"<channel_member>": <a channel>}. A request that comes later than
  // `fresh_for` after this call is no longer answered from the early run.
  static std::shared_ptr<HeadStart> begin(Bridge& bridge, std::string name,
                                          std::string channel_member,
                                          Clock::duration fresh_for);

  // Takes over the early run for the page's request if it is the same
  // command with the same arguments (one channel in `channel_member`), it
  // is the first such request, and it is still fresh. Returns false, having
  // done nothing, otherwise; the caller then invokes the bridge itself.
  // `settle` is called exactly once when this returns true.
  bool claim(std::string_view name, std::string_view args_json, const ChannelResolver& channels,
             Settle settle);

  struct Run;

 private:
  explicit HeadStart(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  std::shared_ptr<Run> run_;
};

}  // namespace velmora::desktop
