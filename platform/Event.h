#pragma once
// Events on a condition variable, the stand-in for the platform's event
// objects. A manual-reset event stays set until Reset and releases every
// waiter; an auto-reset event releases exactly one waiter and resets itself.
// Every operation may be called from any thread.
#include <condition_variable>
#include <mutex>

namespace cuewell::platform {

class Event {
 public:
  static constexpr int kInfinite = -1;

  explicit Event(bool manualReset = false, bool initiallySet = false)
      : m_manualReset(manualReset), m_set(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits until the event is set, up to timeoutMs (negative: no limit; 0:
  // only looks). True when the event was set; an auto-reset event is then
  // reset again. False on timeout.
  bool Wait(int timeoutMs = kInfinite);
  // Looks without waiting or consuming.
  bool IsSet() const;
  bool ManualReset() const { return m_manualReset; }

 private:
  const bool m_manualReset;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set;
};

}  // namespace cuewell::platform
