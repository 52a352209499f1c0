#include "platform/LoopTimer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"

namespace cuewell::platform {

namespace {

// Main thread: the source that times loop timers, and every timer that
// exists (so that a change of source moves them).
LoopTimerSource* g_source = nullptr;
std::vector<LoopTimer*>& Timers() {
  static auto* timers = new std::vector<LoopTimer*>;
  return *timers;
}

LoopTimerSource& CurrentSource() { return g_source ? *g_source : PlainLoopTimerSource(); }

}  // namespace

void SetLoopTimerSource(LoopTimerSource* source) {
  CUEWELL_ASSERT_MAIN_THREAD("SetLoopTimerSource");
  if (source == g_source) return;
  g_source = source;
  for (LoopTimer* t : Timers()) t->UseSource(CurrentSource());
}

LoopTimer::LoopTimer(std::function<void()> onTick) : m_onTick(std::move(onTick)) {
  CUEWELL_ASSERT_MAIN_THREAD("LoopTimer");
  Timers().push_back(this);
}

LoopTimer::~LoopTimer() {
  if (m_gone) *m_gone = true;
  m_handle.reset();
  auto& timers = Timers();
  timers.erase(std::find(timers.begin(), timers.end(), this));
}

void LoopTimer::UseSource(LoopTimerSource& source) {
  m_handle.reset();
  if (!m_running) return;
  try {
    m_handle = source.Create(*this);
    m_handle->Start(m_period);
  } catch (...) {
    m_running = false;
    HandleException(std::current_exception());
  }
}

void LoopTimer::Start(std::chrono::nanoseconds period) {
  CUEWELL_ASSERT_MAIN_THREAD("LoopTimer::Start");
  if (!m_handle) m_handle = CurrentSource().Create(*this);
  m_period = period;
  m_handle->Start(period);
  m_running = true;
}

void LoopTimer::Stop() {
  m_running = false;
  if (m_handle) m_handle->Stop();
}

void LoopTimer::Fire() {
  if (!m_running || m_inTick) return;
  bool gone = false;
  m_gone = &gone;
  m_inTick = true;
  try {
    m_onTick();
  } catch (...) {
    // The hook may run a nested loop (an error box): this timer's expiries
    // meanwhile are dropped, as m_inTick still holds.
    HandleException(std::current_exception());
  }
  if (gone) return;
  m_inTick = false;
  m_gone = nullptr;
}

}  // namespace cuewell::platform
