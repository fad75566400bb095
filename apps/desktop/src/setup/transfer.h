// The one download the application runs at a time, and the page's pause,
// resume and cancel of it.
#pragma once

#include <mutex>
#include <optional>

#include "records.h"
#include "velmora/fetch/control.h"

namespace velmora::desktop::setup {

// Holds the running download's Control, from the start of a pull to its end
// (also while paused). The lock is only ever held for a few instructions.
class Transfer {
 public:
  // Stores `control` unless a download is already running.
  bool claim(const fetch::Control& control);
  void release();

 private:
  friend void transfer(Transfer& record, Action action);
  std::mutex mutex_;
  std::optional<fetch::Control> control_;
};

// Applies `action` to the running download; does nothing when none runs or
// the download is in a state where the action means nothing.
void transfer(Transfer& record, Action action);

}  // namespace velmora::desktop::setup
