#include "display/MMConect.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMHTimer.h"
#include "engine/processing/MMPCMSup.h"
#include "platform/LoopTimer.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"
#include "platform/Timer.h"

namespace cp = cuewell::platform;

namespace {

constexpr uint32_t kIndexMask = 0x3;
constexpr uint32_t kFresh = 0x4;
constexpr int32_t kMinSpeed = 1;
constexpr int32_t kMaxSpeed = 5000;
constexpr int32_t kTimerInterval = 20;
// Pause ticks follow the buffer length up to this buffer size, then 25 ms.
constexpr uint32_t kPauseTickBufferLimit = 8192;

constexpr TMMDisplayGroup kGroups[kDisplayGroupCount] = {dgLevel, dgMeter, dgOscope,
                                                         dgLight, dgSpectrum, dgSpectrogram};

}  // namespace

// The process-wide pump: a tick of the main loop's timer, running while a
// message-driven connector triggers.
struct TMMConnector::Pump {
  static bool GoesOn();
  static void Tick();
  static void Start();
  static void Stop();
};

// A connector's own message target: its start, trigger and buffer messages.
// Destroyed with the connector, so none of them reaches a connector that is
// gone, and the pump messages of the other connectors stay.
class TMMConnector::Target : public cp::MessageTarget {
 public:
  explicit Target(TMMConnector* owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t) override { m_owner->HandleMessage(msg, wParam); }

 private:
  TMMConnector* m_owner;
};

namespace {

// Process-wide state, main thread (plain values, as every change happens
// where the chain is configured or in the connectors' message handlers).
struct Globals {
  std::vector<TMMConnector*>* list = nullptr;
  // The pump's timer: made with the first connector, kept for the process
  // (a tick may end the last connector; the timer outlives it, stopped).
  cp::LoopTimer* pump = nullptr;
  int32_t messageDriven = 0;
  int32_t largestSpeed = 0;
  bool enterIdle = false;
  bool idleInstalled = false;
};

Globals g;

void RecomputeLargestSpeed() {
  int32_t largest = 0;
  if (g.list)
    for (TMMConnector* c : *g.list) largest = std::max(largest, c->Speed());
  g.largestSpeed = largest;
}

// The 1 ms timer resolution of the system, held while connectors live.
void HoldTimerResolution() { cp::TimeBeginPeriod(1); }
void ReleaseTimerResolution() { cp::TimeEndPeriod(1); }

// The idle handler: an idle hook that does nothing, installed only while no
// other idle hook is set. Handling one message in the pump never waits here,
// so the hook has nothing to keep going; it marks the pump's idle processing
// as the connectors' own.
void InstallIdleHandler(bool autoTrigger, TMMTriggerMethod method) {
  if (!autoTrigger || method != tmMessage || !g.enterIdle || g.idleInstalled || cp::HasIdleHook()) return;
  cp::SetIdleHook([] {});
  g.idleInstalled = true;
}

void RemoveIdleHandlerWhenUnused() {
  if (g.messageDriven > 0 || !g.idleInstalled) return;
  cp::SetIdleHook(nullptr);
  g.idleInstalled = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pump

bool TMMConnector::Pump::GoesOn() {
  return g.messageDriven > 0 && !cp::Terminating() && g.list && !g.list->empty();
}

// Main thread: a start message of a message-driven connector.
void TMMConnector::Pump::Start() {
  if (g.pump && !g.pump->Running()) g.pump->Start(kConnectorPumpPeriod);
}

void TMMConnector::Pump::Stop() {
  if (g.pump) g.pump->Stop();
}

// Main thread, at each tick of the main loop's timer: let the application
// work, run a cycle of every message-driven connector (handing out every
// piece due by now), and optionally handle one more message; the wait for
// the next tick is the loop's. The pump stops once no connector needs it,
// and after an error (as a pump message whose handler failed was not posted
// again): the next start message starts it again.
void TMMConnector::Pump::Tick() {
  try {
    const int32_t rounds = kMaxSpeed + 1 - std::clamp(g.largestSpeed, kMinSpeed, kMaxSpeed);
    for (int32_t i = 0; i < rounds; ++i) cp::ProcessMessages();
    if (!GoesOn()) return Stop();
    // By index, re-reading the list: a cycle's OnTrigger may end a connector.
    for (size_t i = 0; g.list && i < g.list->size(); ++i) {
      TMMConnector* c = (*g.list)[i];
      if (c->m_autoTrigger && c->m_triggerMethod == tmMessage && c->Enabled() && c->m_triggering) c->RunCycle(true);
    }
    if (!GoesOn()) return Stop();
    if (g.enterIdle) cp::HandleOneMessage();
  } catch (...) {
    Stop();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Construction and destruction

TMMConnector::TMMConnector(TMMComponent* owner) : TMMDSPComponent(owner) {
  m_target = std::make_unique<Target>(this);
  HoldTimerResolution();
  if (!g.pump) g.pump = new cp::LoopTimer(&Pump::Tick);
  if (!g.list) g.list = new std::vector<TMMConnector*>();
  g.list->push_back(this);
  RecomputeLargestSpeed();
  try {
    m_timer = std::make_unique<TMMHiTimer>();
    // Runs only while a timer-triggered connector plays (HandleStart).
    m_timer->SetEnabled(false);
    m_timer->SetInterval(kTimerInterval);
    m_timer->SetOnTimer([this](TMMHiTimer*) { Trigger(); });
  } catch (...) {
    m_timer.reset();
    g.list->erase(std::find(g.list->begin(), g.list->end(), this));
    if (g.list->empty()) {
      delete g.list;
      g.list = nullptr;
    }
    ReleaseTimerResolution();
    throw;
  }
}

TMMConnector::~TMMConnector() {
  MarkDestroying();
  try {
    ChainStop();
  } catch (...) {
    // A display that fails its reset must not keep the connector alive.
  }
  ReleaseTimerResolution();
  // The timer first: its ticks post trigger requests to the target.
  if (m_timer) {
    m_timer->SetEnabled(false);
    m_timer.reset();
  }
  m_target.reset();
  if (g.list) {
    auto it = std::find(g.list->begin(), g.list->end(), this);
    if (it != g.list->end()) g.list->erase(it);
    if (g.list->empty()) {
      delete g.list;
      g.list = nullptr;
      Pump::Stop();
    }
  }
  for (Group& group : m_groups) {
    std::fill(std::begin(group.displays), std::end(group.displays), nullptr);
    std::fill(std::begin(group.components), std::end(group.components), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Process-wide state

int32_t TMMConnector::ConnectorCount() { return g.list ? static_cast<int32_t>(g.list->size()) : 0; }
int32_t TMMConnector::MessageDrivenCount() { return g.messageDriven; }
int32_t TMMConnector::LargestSpeed() { return g.largestSpeed; }
bool TMMConnector::IdleHandlerInstalled() { return g.idleInstalled; }
bool TMMConnector::EnterIdle() const { return g.enterIdle; }
void TMMConnector::SetEnterIdle(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetEnterIdle");
  g.enterIdle = value;
}
void TMMConnector::SetClock(const cp::Clock* clock) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetClock");
  m_clock = clock ? clock : &cp::SteadyClock();
}

void TMMConnector::ForgetDisplay(TMMDisplayClient* display) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ForgetDisplay");
  if (!display || !g.list) return;
  for (TMMConnector* c : *g.list) c->ClearSlotsOf(display);
}

void TMMConnector::ClearSlotsOf(const void* display) {
  for (Group& group : m_groups) {
    for (int i = 0; i < 4; ++i) {
      if (group.displays[i] == display || (group.components[i] && group.components[i] == display)) {
        group.displays[i] = nullptr;
        group.components[i] = nullptr;
      }
    }
  }
}

void TMMConnector::Notification(TMMComponent* component, TOperation operation) {
  TMMDSPComponent::Notification(component, operation);
  // Compared by address: the display may be half destroyed by now, too far
  // for a cast to find its display part.
  if (operation == opRemove && component) ClearSlotsOf(component);
}

// ---------------------------------------------------------------------------
// Properties

void TMMConnector::SetSpeed(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetSpeed");
  m_speed = std::clamp(value, kMinSpeed, kMaxSpeed);
  RecomputeLargestSpeed();
}

void TMMConnector::SetRealTime(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetRealTime");
  if (value == m_realTime.load()) return;
  if (Opened()) throw EMMConnectorError(EngineMessage(msgPropertyWhileOpen));
  m_realTime = value;
}

void TMMConnector::SetTriggerMethod(TMMTriggerMethod value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetTriggerMethod");
  if (m_triggerMethod == tmMessage && m_timer) m_timer->SetEnabled(false);
  m_triggerMethod = value;
}

void TMMConnector::EndTriggering() {
  if (!m_triggering) return;
  m_triggering = false;
  // Undone by what was done at the start, whatever the settings are now.
  if (m_timerRunning) {
    m_timerRunning = false;
    if (m_timer) m_timer->SetEnabled(false);
  }
  if (m_countedByMessage) {
    m_countedByMessage = false;
    if (g.messageDriven > 0) --g.messageDriven;
  }
  RemoveIdleHandlerWhenUnused();
}

void TMMConnector::SetEnabled(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetEnabled");
  if (value == m_enabled.load()) return;
  m_enabled = value;
  if (!value) {
    EndTriggering();
    ResetDisplays();
  } else if (m_started && m_realTime.load()) {
    InstallIdleHandler(m_autoTrigger, m_triggerMethod);
    PostStart();
  }
}

void TMMConnector::SetAutoTrigger(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetAutoTrigger");
  if (value == m_autoTrigger) return;
  m_autoTrigger = value;
  if (!value) {
    EndTriggering();
  } else if (m_started && m_enabled.load() && m_realTime.load()) {
    InstallIdleHandler(m_autoTrigger, m_triggerMethod);
    PostStart();
  }
}

// ---------------------------------------------------------------------------
// Display slots

TMMDisplayClient* TMMConnector::Display(TMMDisplayGroup group, int32_t index) const {
  if (group < 0 || group >= kDisplayGroupCount || index < 0 || index >= DisplaySlotCount(group)) return nullptr;
  return m_groups[group].displays[index];
}

void TMMConnector::SetDisplay(TMMDisplayGroup group, int32_t index, TMMDisplayClient* display) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::SetDisplay");
  if (group < 0 || group >= kDisplayGroupCount || index < 0 || index >= DisplaySlotCount(group)) return;
  Group& g2 = m_groups[group];
  if (g2.displays[index] == display) return;
  if (display && group != dgSpectrum && g2.displays[index ^ 1] == display) return;
  g2.displays[index] = display;
  g2.components[index] = dynamic_cast<TMMComponent*>(display);
  g2.pending = false;
  if (display) PrepareDisplays();
}

TMMLevel* TMMConnector::Level1() const { return dynamic_cast<TMMLevel*>(Display(dgLevel, 0)); }
void TMMConnector::SetLevel1(TMMLevel* value) { SetDisplay(dgLevel, 0, value); }
TMMLevel* TMMConnector::Level2() const { return dynamic_cast<TMMLevel*>(Display(dgLevel, 1)); }
void TMMConnector::SetLevel2(TMMLevel* value) { SetDisplay(dgLevel, 1, value); }
TMMLight* TMMConnector::Light1() const { return dynamic_cast<TMMLight*>(Display(dgLight, 0)); }
void TMMConnector::SetLight1(TMMLight* value) { SetDisplay(dgLight, 0, value); }
TMMLight* TMMConnector::Light2() const { return dynamic_cast<TMMLight*>(Display(dgLight, 1)); }
void TMMConnector::SetLight2(TMMLight* value) { SetDisplay(dgLight, 1, value); }

// ---------------------------------------------------------------------------
// Preparing the displays

void TMMConnector::PrepareDisplays() {
  const WAVEFORMATEX* wf = WaveFormat();
  if (!wf) return;
  if (!m_started) {
    if (wf->wFormatTag == WAVE_FORMAT_PCM) {
      m_direct = true;
      m_converting = false;
      m_displayFormat = CopyFormat(wf);
    } else {
      m_direct = false;
      m_converting = false;
      if (m_autoConvert) {
        WAVEFORMATEX suggested = SuggestPCMFormat(wf);
        if (suggested.wFormatTag != 0) {
          m_converting = CanConvert(wf, &suggested, true);
          if (m_converting) m_displayFormat = CopyFormat(&suggested);
        }
      }
    }
  }
  if (!m_direct && !m_converting) return;
  const WAVEFORMATEX* df = m_displayFormat.get();
  if (!df) return;
  m_silence = df->wBitsPerSample == 8 ? 128 : 0;
  for (TMMDisplayGroup kind : kGroups) {
    for (int32_t i = 0; i < DisplaySlotCount(kind); ++i) {
      if (TMMDisplayClient* d = m_groups[kind].displays[i]) d->SetWaveFormat(df);
    }
  }
}

void TMMConnector::SetWaveFormat(const WAVEFORMATEX* value) {
  TMMDSPComponent::SetWaveFormat(value);
  PrepareDisplays();
}

// ---------------------------------------------------------------------------
// The data path

bool TMMConnector::BuildDataPath() {
  const WAVEFORMATEX* wf = WaveFormat();
  const uint32_t active = ActiveBufferSize();
  std::lock_guard<std::mutex> lock(m_dataLock);
  m_direct = false;
  m_converting = false;
  m_displaySize = 0;
  if (!wf || active == 0) return false;
  if (wf->wFormatTag == WAVE_FORMAT_PCM) {
    m_direct = true;
    m_displayFormat = CopyFormat(wf);
    m_displaySize = static_cast<int32_t>(active);
  } else {
    if (!m_autoConvert) return false;
    WAVEFORMATEX suggested = SuggestPCMFormat(wf);
    if (suggested.wFormatTag == 0) return false;
    m_stream = OpenConversionStream(wf, &suggested, nullptr, true, active);
    if (!m_stream) {
      m_displayFormat.reset();
      return false;
    }
    m_displayFormat = CopyFormat(&suggested);
    m_converting = true;
    m_displaySize = static_cast<int32_t>(m_stream->OutputSize);
  }
  for (Slot& slot : m_slots) {
    slot.data.reset(new uint8_t[static_cast<size_t>(m_displaySize)]());
    slot.length = 0;
    slot.stamp = 0;
  }
  m_front = 0;
  m_back = 1;
  m_ready = 2;
  m_length = 0;
  m_stamp = 0;
  m_pathReady = true;
  return true;
}

void TMMConnector::FreeDataPath() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  m_pathReady = false;
  if (m_stream) {
    CloseConversionStream(m_stream);
    m_stream = nullptr;
  }
  for (Slot& slot : m_slots) {
    slot.data.reset();
    slot.length = 0;
  }
  m_displaySize = 0;
  m_length = 0;
}

const uint8_t* TMMConnector::DisplayData() const {
  return m_pathReady.load() ? m_slots[m_front].data.get() : nullptr;
}

// Main thread, under the data lock: the newest published buffer becomes the
// front one, then the front is filled with silence (length kept).
void TMMConnector::SilenceDisplayData() {
  if (!m_pathReady.load()) return;
  if (m_ready.load(std::memory_order_acquire) & kFresh) {
    m_front = static_cast<int>(m_ready.exchange(static_cast<uint32_t>(m_front), std::memory_order_acq_rel) &
                               kIndexMask);
    m_length = m_slots[m_front].length;
    m_stamp = m_slots[m_front].stamp;
  }
  std::memset(m_slots[m_front].data.get(), m_silence, static_cast<size_t>(m_displaySize));
}

void TMMConnector::ReceiveBuffer(const void* data, int32_t size) {
  if (!m_enabled.load() || m_paused.load() || !data || size <= 0) return;
  const int64_t stamp = m_clock.load()->NowMicroseconds();
  {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // Checked again under the lock: a pause or a stop may have come meanwhile.
    if (!m_pathReady.load() || m_paused.load()) return;
    Slot& slot = m_slots[m_back];
    int32_t n = std::min<int32_t>(size, static_cast<int32_t>(ActiveBufferSize()));
    if (m_converting) {
      n = std::min<int32_t>(n, static_cast<int32_t>(m_stream->Chunk));
      std::memcpy(m_stream->SourceBuffer, data, static_cast<size_t>(n));
      n = ConvertChunk(m_stream, n);
      if (n <= 0) return;
      n = std::min(n, m_displaySize);
      std::memcpy(slot.data.get(), m_stream->OutputBuffer, static_cast<size_t>(n));
    } else {
      n = std::min(n, m_displaySize);
      std::memcpy(slot.data.get(), data, static_cast<size_t>(n));
    }
    slot.length = n;
    slot.stamp = stamp;
    m_back = static_cast<int>(m_ready.exchange(static_cast<uint32_t>(m_back) | kFresh, std::memory_order_acq_rel) &
                              kIndexMask);
  }
  if (!m_realTime.load() && m_autoTrigger) {
    // Displays live on the main thread: a buffer delivered elsewhere gets its
    // cycle there.
    if (cp::IsMainThread())
      RunCycle();
    else
      cp::PostMessage(m_target.get(), MM_CONNECTOR_BUFFER);
  }
}

void TMMConnector::BufferReady(PWaveHdr lpWaveHdr) {
  if (lpWaveHdr) {
    PWaveHdr received = lpWaveHdr;
    TMMWaveHdr* next = AsMMWaveHdr(lpWaveHdr)->NextBuffer;
    if (m_synchronize.load() && next && lpWaveHdr->dwBytesRecorded > 0) received = &next->wh;
    ReceiveBuffer(received->lpData, static_cast<int32_t>(received->dwBytesRecorded));
  }
  TMMDSPComponent::BufferReady(lpWaveHdr);
}

void TMMConnector::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
  if (lpWaveHdr) ReceiveBuffer(lpWaveHdr->lpData, static_cast<int32_t>(lpWaveHdr->dwBytesRecorded));
}

// ---------------------------------------------------------------------------
// Cycles (main thread)

bool TMMConnector::MayCycle() const {
  return m_enabled.load() && (m_triggering || (!m_realTime.load() && m_started));
}

void TMMConnector::ArmGroups(int64_t stamp) {
  m_stamp = stamp;
  for (Group& group : m_groups) {
    if (std::none_of(std::begin(group.displays), std::end(group.displays), [](auto* d) { return d != nullptr; }))
      continue;
    group.pending = true;
    group.offset[0] = 0;
    group.offset[1] = 0;
  }
}

void TMMConnector::TakeNewBuffer() {
  if (m_ready.load(std::memory_order_acquire) & kFresh) {
    m_front = static_cast<int>(m_ready.exchange(static_cast<uint32_t>(m_front), std::memory_order_acq_rel) &
                               kIndexMask);
    m_length = m_slots[m_front].length;
    ArmGroups(m_slots[m_front].stamp);
  }
  // While paused, each pause tick hands the silenced buffer out again.
  const int64_t pauseStamp = m_pauseStamp.exchange(0);
  if (pauseStamp != 0 && m_paused.load()) ArmGroups(pauseStamp);
}

// One piece for one group (slotIndex -1: every slot of it; else that slot
// alone, with its own offset), when it is due.
TMMConnector::TPieceResult TMMConnector::HandOut(Group& group, TMMDisplayGroup kind, int32_t slotIndex,
                                                 int32_t& offset, int32_t chunk, int64_t now) {
  if (m_synchronize.load()) {
    const uint32_t rate = m_displayFormat ? m_displayFormat->nAvgBytesPerSec : 0;
    if (rate == 0) return prWaiting;
    const int64_t due = static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(offset) * 1000000) / rate);
    if (now - m_stamp < due) return prWaiting;
  }
  int32_t start = offset;
  if (kind == dgOscope && m_triggerMode != tmNone && !m_paused.load() && start < m_length) {
    const uint8_t* base = m_slots[m_front].data.get();
    const int32_t cross = PcmFindCrossing(m_displayFormat.get(), base + start, static_cast<uint32_t>(m_length - start),
                                          0, static_cast<int32_t>(m_triggerMode), m_triggerLevel);
    if (cross > 0) {
      start += cross;
      offset += cross;
    }
  }
  offset += chunk;
  if (static_cast<int64_t>(start) + chunk > m_length) return prBeyond;
  for (int32_t i = 0; i < DisplaySlotCount(kind); ++i) {
    if (slotIndex >= 0 && i != slotIndex) continue;
    // Read from the slot each time: a display may end another one.
    TMMDisplayClient* d = group.displays[i];
    if (!d) continue;
    d->ProcessData(m_slots[m_front].data.get() + start);
    // A display that ran a message loop may have stopped the chain meanwhile.
    if (!m_pathReady.load()) return prGone;
  }
  ++group.count;
  return prHanded;
}

// allDue (pump cycles): with Synchronize on, a group gets every piece that
// is due by now, in order, instead of one; each is still handed out only once
// its play time has come. Other cycles hand out at most one piece per group.
void TMMConnector::RunCycle(bool allDue) {
  if (!MayCycle() || !m_pathReady.load()) return;
  const int64_t now = m_clock.load()->NowMicroseconds();
  // Without Synchronize every piece is due at once: one per cycle then.
  const bool catchUp = allDue && m_synchronize.load();
  // The pieces of the buffer in hand that came due before its successor
  // arrived go out first, so that a buffer keeps all its pieces.
  if (catchUp && (m_ready.load(std::memory_order_acquire) & kFresh) && !HandOutDue(now, true)) return;
  // (A display of the previous buffer may have disabled the connector.)
  if (MayCycle()) {
    TakeNewBuffer();
    if (!HandOutDue(now, catchUp)) return;
  }
  if (OnTrigger) OnTrigger(this);
}

// One piece per pending group, or with catchUp every piece due by now; false
// when the data path went away meanwhile.
bool TMMConnector::HandOutDue(int64_t now, bool catchUp) {
  for (TMMDisplayGroup kind : kGroups) {
    Group& group = m_groups[kind];
    if (!group.pending) continue;
    if (kind == dgSpectrogram) {
      // Each slot is due and advances on its own; the group stays pending
      // while either slot has not run past the data.
      bool more = false;
      for (int32_t i = 0; i < 2; ++i) {
        TMMDisplayClient* d = group.displays[i];
        if (!d) continue;
        TPieceResult r;
        int32_t chunk;
        do {
          chunk = d->BytesPerUpdate();
          r = HandOut(group, kind, i, group.offset[i], chunk, now);
          if (r == prGone) return false;
          // A display may have left its slot, or reset the groups, meanwhile.
        } while (catchUp && r == prHanded && group.pending && group.displays[i] == d && chunk > 0);
        if (r != prBeyond) more = true;
      }
      if (!more) group.pending = false;
      continue;
    }
    TPieceResult r;
    int32_t chunk;
    do {
      // Read at every piece: a display may change it, or leave its slot.
      chunk = 0;
      for (int32_t i = 0; i < DisplaySlotCount(kind); ++i)
        if (TMMDisplayClient* d = group.displays[i]) chunk = std::max(chunk, d->BytesPerUpdate());
      r = HandOut(group, kind, -1, group.offset[0], chunk, now);
      if (r == prGone) return false;
    } while (catchUp && r == prHanded && group.pending && chunk > 0);
    if (r == prBeyond) group.pending = false;
  }
  return true;
}

void TMMConnector::Trigger() {
  if (!MayCycle() || (m_autoTrigger && m_triggerMethod != tmTimer) || m_requests.load() > 0) return;
  if (cp::IsMainThread()) {
    RunCycle();
    return;
  }
  ++m_requests;
  cp::PostMessage(m_target.get(), MM_CONNECTOR_TRIGGER);
}

// ---------------------------------------------------------------------------
// Messages (main thread)

void TMMConnector::PostStart() { cp::PostMessage(m_target.get(), MM_CONNECTOR_START); }

void TMMConnector::HandleStart() {
  // A second start message (stop and start again before the first one was
  // handled) finds the connector triggering and changes nothing.
  if (!m_started || m_triggering) return;
  m_requests = 0;
  m_triggering = true;
  if (!m_autoTrigger) return;
  if (m_triggerMethod == tmTimer) {
    m_timerRunning = true;
    if (m_timer) m_timer->SetEnabled(true);
  } else {
    m_countedByMessage = true;
    ++g.messageDriven;
    Pump::Start();
  }
}

void TMMConnector::HandleMessage(uint32_t msg, uintptr_t) {
  switch (msg) {
    case MM_CONNECTOR_START:
      HandleStart();
      break;
    case MM_CONNECTOR_TRIGGER:
      // Counted down before the cycle: OnTrigger may end this connector.
      if (m_requests.load() > 0) --m_requests;
      if (MayCycle()) RunCycle();
      break;
    case MM_CONNECTOR_BUFFER:
      if (!m_realTime.load() && m_autoTrigger) RunCycle();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Chain operations

void TMMConnector::ChainStart() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ChainStart");
  if (!WaveFormat() || m_started) return;
  TMMDSPComponent::ChainStart();
  const bool path = BuildDataPath();
  ClearPending();
  for (Group& group : m_groups) group.count = 0;
  if (!path) return;
  RecomputeLargestSpeed();
  m_started = true;
  m_paused = false;
  PrepareDisplays();
  if (m_enabled.load() && m_realTime.load()) {
    InstallIdleHandler(m_autoTrigger, m_triggerMethod);
    PostStart();
  }
}

void TMMConnector::ChainPause() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ChainPause");
  if (m_started && !m_paused.load()) {
    {
      std::lock_guard<std::mutex> lock(m_dataLock);
      m_paused = true;
      SilenceDisplayData();
    }
    if (m_realTime.load()) StartPauseTicks();
  }
  TMMDSPComponent::ChainPause();
}

void TMMConnector::ChainRestart() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ChainRestart");
  if (m_paused.load()) {
    m_paused = false;
    if (m_realTime.load()) StopPauseTicks();
  }
  TMMDSPComponent::ChainRestart();
}

void TMMConnector::ChainReset() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ChainReset");
  if (m_started && m_pathReady.load()) {
    std::lock_guard<std::mutex> lock(m_dataLock);
    SilenceDisplayData();
  }
  TMMDSPComponent::ChainReset();
}

void TMMConnector::ChainStop() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMConnector::ChainStop");
  if (m_started) {
    m_started = false;
    EndTriggering();
    m_paused = false;
    StopPauseTicks();
    FreeDataPath();
    if (m_converting) {
      m_converting = false;
      m_displayFormat.reset();
    }
    if (m_refreshOnStop) ResetDisplays();
  }
  TMMDSPComponent::ChainStop();
}

void TMMConnector::ClearPending() {
  for (Group& group : m_groups) group.pending = false;
}

void TMMConnector::ResetDisplays() {
  for (TMMDisplayGroup kind : kGroups) {
    for (int32_t i = 0; i < DisplaySlotCount(kind); ++i) {
      if (TMMDisplayClient* d = m_groups[kind].displays[i]) d->ResetDisplay();
    }
  }
}

// ---------------------------------------------------------------------------
// Pause ticks

void TMMConnector::StartPauseTicks() {
  if (m_pauseTicks) return;
  int32_t interval = kTickServiceInterval;
  if (ActiveBufferSize() < kPauseTickBufferLimit && WaveFormat()) {
    try {
      interval = BytesToMs(WaveFormat(), static_cast<int32_t>(ActiveBufferSize()));
    } catch (const EMMFormatError&) {
      interval = kTickServiceInterval;
    }
  }
  m_pauseStamp = 0;
  // Tick service thread: only leaves the stamp; the next cycle arms.
  m_pauseTicks = AddTickClient(interval, [this] {
    if (m_paused.load()) m_pauseStamp = m_clock.load()->NowMicroseconds();
  });
}

void TMMConnector::StopPauseTicks() {
  ClearPending();
  // Waits for a tick that is running, so none touches this connector later.
  RemoveTickClient(m_pauseTicks);
  m_pauseStamp = 0;
}
