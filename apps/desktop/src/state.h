// The two records that live for the whole run, created in this order before
// any command can arrive, and handed to the commands by reference. Each
// guards its own mutable parts.
#pragma once

namespace velmora::desktop {

// Placeholders until the download and chat records land: no download, no
// engine, nothing to shut down.
namespace setup {
struct Transfer {};
}  // namespace setup
namespace chat {
struct Session {
  void shutdown() {}
};
}  // namespace chat

struct State {
  setup::Transfer transfer;
  chat::Session session;
};

}  // namespace velmora::desktop
