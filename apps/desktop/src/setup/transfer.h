// The one download the application runs at a time, and the page's pause,
// resume and cancel of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "reason_word.h"
#include "records.h"
#include "velmora/fetch/control.h"

namespace velmora::desktop::setup {

// Holds the running download's Control, from the start of a pull to its end
// (also while paused), and where its progress goes. A page loaded again
// while a download runs follows that download instead of starting another.
// The lock is only ever held for a few instructions. Any thread: the page's
// pause, resume and cancel on the main thread, the pull on its task.
class Transfer {
 public:
  using Outcome = std::expected<void, ReasonWord>;

  // Stores `control` for the download of `id`, whose progress goes to
  // `progress`, unless a download is already running.
  bool claim(const fetch::Control& control, std::string_view id, ChannelPtr progress);
  // The download ended with `outcome`: the record is free again and every
  // follower gets the outcome.
  void release(Outcome outcome);

  // The catalogue id of the running download, or nothing.
  std::optional<std::string> running();
  // Sends a progress value to whoever follows the download now, and keeps it
  // for a follower that comes later.
  void progress(const Value& update);
  // Follows the running download of `id`: its progress goes to `progress`
  // from now on (the latest value at once), and the call returns the
  // download's outcome once it ends. Nothing when no download of `id` runs.
  std::optional<Outcome> follow(std::string_view id, ChannelPtr progress);

 private:
  friend void transfer(Transfer& record, Action action);
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<fetch::Control> control_;
  std::string id_;
  ChannelPtr progress_;
  std::optional<Value> latest_;
  std::uint64_t runs_ = 0;  // downloads ended so far
  Outcome last_outcome_;
};

// Applies `action` to the running download; does nothing when none runs or
// the download is in a state where the action means nothing.
void transfer(Transfer& record, Action action);

}  // namespace velmora::desktop::setup
