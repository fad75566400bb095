// The two records that live for the whole run, created in this order before
// any command can arrive, and handed to the commands by reference. Each
// guards its own mutable parts.
#pragma once

#include "chat/session.h"
#include "setup/transfer.h"

namespace velmora::desktop {

struct State {
  setup::Transfer transfer;
  chat::Session session;
};

}  // namespace velmora::desktop
