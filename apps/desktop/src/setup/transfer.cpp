#include "setup/transfer.h"

#include <utility>

namespace velmora::desktop::setup {

bool Transfer::claim(const fetch::Control& control, std::string_view id, ChannelPtr progress) {
  std::lock_guard lock(mutex_);
  if (control_) return false;
  control_ = control;
  id_ = std::string(id);
  progress_ = std::move(progress);
  latest_.reset();
  return true;
}

void Transfer::release(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    control_.reset();
    progress_.reset();
    latest_.reset();
    last_outcome_ = std::move(outcome);
    ++runs_;
  }
  ended_.notify_all();
}

std::optional<std::string> Transfer::running() {
  std::lock_guard lock(mutex_);
  if (!control_) return std::nullopt;
  return id_;
}

void Transfer::progress(const Value& update) {
  ChannelPtr to;
  {
    std::lock_guard lock(mutex_);
    latest_ = update;
    to = progress_;
  }
  // A page that dropped the channel does not stop the download.
  if (to) (void)to->send(update);
}

std::optional<Transfer::Outcome> Transfer::follow(std::string_view id, ChannelPtr progress) {
  std::unique_lock lock(mutex_);
  if (!control_ || id_ != id) return std::nullopt;
  progress_ = progress;
  if (latest_ && progress) (void)progress->send(*latest_);
  // As long as the download itself: it ends by its own stall limits, a
  // failure, or a cancel.
  const auto run = runs_;
  ended_.wait(lock, [&] { return runs_ != run; });
  return last_outcome_;
}

void transfer(Transfer& record, Action action) {
  std::lock_guard lock(record.mutex_);
  if (!record.control_) return;
  switch (action) {
    case Action::pause: record.control_->pause(); break;
    case Action::resume: record.control_->resume(); break;
    case Action::cancel: record.control_->cancel(); break;
  }
}

}  // namespace velmora::desktop::setup
