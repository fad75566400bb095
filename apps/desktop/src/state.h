// The records that live for the whole run, created in this order before
// any command can arrive, and handed to the commands by reference. Each
// guards its own mutable parts.
#pragma once

#include <atomic>

#include "chat/session.h"
#include "setup/transfer.h"

namespace velmora::desktop {

// Any thread: every member is atomic or guards itself.
struct State {
  setup::Transfer transfer;
  chat::Session session;
  // How often the window's page was loaded again after its web process
  // ended; the page says so, as its chats are gone.
  std::atomic<unsigned> reopened{0};
};

}  // namespace velmora::desktop
