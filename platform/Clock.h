#pragma once
// The time that timing decisions read: the steady clock, or a stand-in a
// test moves by hand so that what depends on time (the displays' hand-out,
// a device's stall limit, the plug-in's idle reset) comes out the same on a
// loaded machine as on a quiet one.
//
// Threads: Now may be called from any thread, at any rate; it allocates
// nothing and takes no lock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace cuewell::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Now in microseconds since the clock's epoch.
  int64_t NowMicroseconds() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
  }
};

// The steady clock. Lives as long as the process.
const Clock& SteadyClock();

// A clock that stands still until it is moved; any thread may read or move
// it. It starts at the steady clock's epoch plus one second, so that no
// stamp taken from it is zero.
class ManualClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(m_ns.load())); }
  void Advance(std::chrono::nanoseconds by) { m_ns += by.count(); }

 private:
  std::atomic<int64_t> m_ns{1000000000};
};

}  // namespace cuewell::platform
