/*
 * Keeps the set flag under one mutex and wakes waiters through one condition variable; Wait clears
 * the flag afterwards only for auto-reset events.
 */
#include "platform/Event.h"

#include <chrono>

namespace cuewell::platform {

void Event::Set() {
  {
    std::lock_guard lk(m_mutex);
    m_set = true;
  }
  // Notified outside the lock, so a woken waiter need not block on the mutex again.
  if (m_manualReset) {
    m_cv.notify_all();
  } else {
    m_cv.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lk(m_mutex);
  m_set = false;
}

bool Event::Wait(int timeoutMs) {
  std::unique_lock lk(m_mutex);
  auto isSet = [this] { return m_set; };
  if (timeoutMs < 0) {
    m_cv.wait(lk, isSet);
  } else if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), isSet)) {
    return false;
  }
  if (!m_manualReset) m_set = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lk(m_mutex);
  return m_set;
}

}  // namespace cuewell::platform
