// Delivery from native code to the page in the window. Any thread may post a
// message (one JSON text: a channel value or a call's answer); the messages
// reach the page on the GTK main thread, in the order posted, handed over in
// batches as one JSON array. A message posted for an earlier document (the
// page was reloaded) or after the view is gone is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "channel.h"

namespace velmora::desktop {

// Any thread: `post`, `page`, `channel`; the main thread: `next_page`,
// `close`, and the batches it hands the page.
class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // `evaluate` hands the page a batch of messages, the text of a JSON array;
  // it is called on the thread that runs the default GLib main context.
  using Evaluate = std::function<void(const std::string& messages)>;

  static std::shared_ptr<PageLink> create(Evaluate evaluate);

  // The document now in the view; every new document gets a new number.
  std::uint64_t page() const { return page_.load(); }

  // Any thread. False when the message can no longer reach its document.
  bool post(std::uint64_t page, std::string message);

  // The message that settles the page's call `call` with `value` (JSON text).
  static std::string answer(std::uint64_t call, bool ok, std::string_view value);

  // Main thread: a new document replaces the old one.
  void next_page();
  // Main thread: the view is gone; nothing more is delivered.
  void close();

  // A Channel that sends to the page-side channel `handle` of the current document.
  ChannelPtr channel(std::uint64_t handle);

 private:
  explicit PageLink(Evaluate evaluate) : evaluate_(std::move(evaluate)) {}
  // True while values remain for the next round.
  bool flush();

  const Evaluate evaluate_;
  std::atomic<std::uint64_t> page_{1};
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  bool scheduled_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace velmora::desktop
