// When WebKit's web process ends under the window (killed, crashed, out of
// memory), the window would keep its last frame and answer nothing. The
// page is loaded again in a new web process instead; chats lived only in the
// old one, so they are gone, and the page is told so.
#pragma once

#include <chrono>
#include <deque>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "state.h"

namespace velmora::desktop {

// A page that keeps taking its web process down would otherwise be
// reloaded in a tight loop: at most `most` reloads within `window`.
// Main thread only: it has no lock.
class ReopenBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReopenBudget(int most = 3, Clock::duration window = std::chrono::minutes(1))
      : most_(most), window_(window) {}

  // True, and counted, when one more reload fits at `now`.
  bool take(Clock::time_point now);

 private:
  int most_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

// Main thread. On the end of `view`'s web process: stops a running reply,
// counts the reopening in `state` and loads the start page again, within the
// budget; past it, asks in a dialog on `window` whether to quit `app`.
void reopen_on_web_process_end(WebKitWebView* view, GtkWindow* window, GtkApplication* app,
                               State& state);

}  // namespace velmora::desktop
