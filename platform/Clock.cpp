/*
 * Supplies the process-wide steady clock as one function-local static, built thread-safely on
 * first call.
 */
#include "platform/Clock.h"

namespace cuewell::platform {

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SteadyClock() {
  static const Steady clock;
  return clock;
}

}  // namespace cuewell::platform
