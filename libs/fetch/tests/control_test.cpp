/*
 * Checks that Control's pause, resume and cancel act only from a matching state, that copies share
 * one state, and that cancel is final. It also checks that wait_while_paused blocks until resume,
 * which returns success, or until cancel, which returns Cancelled.
 */
#include "velmora/fetch/control.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::fetch {
namespace {

TEST(Control, TransitionsIgnoreTheWrongStateAndCancelIsFinal) {
  Control c;
  c.resume();  // running: nothing to resume
  EXPECT_FALSE(c.is_paused());
  Control clone = c;
  clone.pause();
  EXPECT_TRUE(c.is_paused());  // clones share one state
  c.cancel();
  // Once cancelled, neither pause nor resume changes anything: the state stays cancelled and not
  // paused.
  c.pause();
  c.resume();
  EXPECT_TRUE(clone.is_cancelled());
  EXPECT_FALSE(clone.is_paused());
}

TEST(Control, WaitWhilePausedWakesOnResumeAndOnCancel) {
  for (bool cancel : {false, true}) {
    Control c;
    c.pause();
    auto waiter = std::async(std::launch::async, [c] { return c.wait_while_paused(); });
    // No result within 50 ms shows the waiter is really blocked while paused.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    cancel ? c.cancel() : c.resume();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = waiter.get();
    EXPECT_EQ(result.has_value(), !cancel);
    if (cancel) {
      EXPECT_TRUE(result.error().is<Cancelled>());
    }
  }
}

}  // namespace
}  // namespace velmora::fetch
