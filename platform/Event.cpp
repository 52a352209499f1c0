#include "platform/Event.h"

#include <chrono>

namespace cuewell::platform {

void Event::Set() {
  {
    std::lock_guard lk(mutex_);
    set_ = true;
  }
  if (manualReset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lk(mutex_);
  set_ = false;
}

bool Event::Wait(int timeoutMs) {
  std::unique_lock lk(mutex_);
  auto isSet = [this] { return set_; };
  if (timeoutMs < 0) {
    cv_.wait(lk, isSet);
  } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), isSet)) {
    return false;
  }
  if (!manualReset_) set_ = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lk(mutex_);
  return set_;
}

}  // namespace cuewell::platform
