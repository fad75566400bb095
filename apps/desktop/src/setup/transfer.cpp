#include "setup/transfer.h"

namespace velmora::desktop::setup {

bool Transfer::claim(const fetch::Control& control) {
  std::lock_guard lock(mutex_);
  if (control_) return false;
  control_ = control;
  return true;
}

void Transfer::release() {
  std::lock_guard lock(mutex_);
  control_.reset();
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
