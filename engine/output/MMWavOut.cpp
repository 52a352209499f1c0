// TMMWaveOut: the device session and the control operations (open, start,
// pause, restart, reset, stop, close, position), the properties and the
// errors. The buffer pump is in MMWavOutPump.cpp, the routing of device
// notifications and returns to the threads in MMWavOutRouting.cpp.
#include "engine/output/MMWavOut.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOutImpl.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"

namespace cp = cuewell::platform;
using namespace wave_out_detail;

namespace {

std::function<void(bool)>& BusyCursorHook() {
  static std::function<void(bool)> hook;
  return hook;
}

}  // namespace

// ---------------------------------------------------------------------------
// The hidden window: returns in cmWindow mode and the end message, handled on
// the main thread.
class TMMWaveOut::Window : public cp::MessageTarget {
 public:
  explicit Window(TMMWaveOut* owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    m_owner->HandleWindowMessage(msg, wParam, lParam);
  }

 private:
  TMMWaveOut* m_owner;
};


cp::MessageTarget* TMMWaveOut::WindowTarget() const { return m_window.get(); }

// ---------------------------------------------------------------------------
// TMMWaveOut

TMMWaveOut::TMMWaveOut(TMMComponent* owner) : TMMCustomWaveOutComponent(owner) {
  m_numDevs = static_cast<int32_t>(cp::waveOutGetNumDevs());
  m_productName = EngineMessage(msgNoWaveOutDevice);
  SetDeviceID(0);
}

TMMWaveOut::~TMMWaveOut() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::~TMMWaveOut");
  MarkDestroying();
  Close();
  // A device that refused to close once is asked again: nothing of it may
  // outlive the component.
  if (IsOpen()) Close();
  EndThread();
  m_window.reset();
  for (auto& b : m_buffers) {
    void* block = b;
    if (block) m_allocator.ReleaseBuffer(block);
    b = nullptr;
  }
  m_allocator.FreeAllBuffers();
  // The device this component kept for its next Play is let go with it.
  cp::waveOutReleaseKept();
}

void TMMWaveOut::SetBusyCursorHook(std::function<void(bool)> hook) { BusyCursorHook() = std::move(hook); }

// --- properties -----------------------------------------------------------------

void TMMWaveOut::CheckClosed() {
  if (IsOpen()) RaiseError(EngineMessage(msgPropertyWhileOpen));
}

void TMMWaveOut::SetBufferSize(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetBufferSize");
  CheckClosed();
  value = std::max<int32_t>(value, 32);
  if (value == TMMCustomWaveOutComponent::BufferSize()) return;
  // Blocks of the old size are of no use any more.
  for (auto& b : m_buffers) b = nullptr;
  m_allocator.FreeAllBuffers();
  TMMCustomWaveOutComponent::SetBufferSize(value);
}

void TMMWaveOut::SetNumBuffers(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetNumBuffers");
  CheckClosed();
  if (value < 2) return;
  m_numBuffers = std::min(value, kMaxWaveOutBuffers);
}

void TMMWaveOut::SetDeviceID(TMMDeviceId value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetDeviceID");
  CheckClosed();
  m_productName = EngineMessage(msgNoWaveOutDevice);
  if (m_numDevs > 0 && value >= -1 && value < m_numDevs) {
    cp::WAVEOUTCAPS caps;
    if (cp::waveOutGetDevCaps(value, &caps) == cp::MMSYSERR_NOERROR) m_productName = caps.szPname;
  }
  m_deviceId = (value < -1 || value >= m_numDevs) ? InvalidId : value;
  // The device is opened in the background now, so that the first Play
  // does not wait for it.
  if (m_deviceId != InvalidId) cp::waveOutWarmUp(m_deviceId, WaveFormat());
}

void TMMWaveOut::SetCallBackMode(TMMCBMode value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetCallBackMode");
  CheckClosed();
  if (value == cmCallback && !IsWin95()) {
    cp::ShowMessageBox("TMMWaveOut", "\"CallBacks\" are called at interrupt time !\n\r" +
                                         EngineMessage(msgOnlyWin95));
    return;
  }
  m_callBackMode = value;
}

// The loop settings are read by every load, on the callback thread too. A
// change starts a new epoch: a load under way does not write its count back.
void TMMWaveOut::SetLooping(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetLooping");
  std::lock_guard<std::mutex> guard(m_lock);
  if (value == m_s.looping) return;
  m_s.looping = value;
  m_s.loopsLeft = m_s.loopCount;
  ++m_s.loopEpoch;
}

void TMMWaveOut::SetLoopCount(uint16_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetLoopCount");
  std::lock_guard<std::mutex> guard(m_lock);
  if (value == m_s.loopCount) return;
  m_s.loopCount = value;
  m_s.loopsLeft = value;
  ++m_s.loopEpoch;
}

void TMMWaveOut::SetPriority(TThreadPriority value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetPriority");
  m_priority = value;
  if (m_thread) m_thread->SetPriority(value);
  // The device thread feeds the card the refilled buffers: it runs at the
  // callback thread's priority, or a loaded machine starves it first.
  if (cp::HWAVEOUT device = Get(&Session::handle)) cp::waveOutSetPriority(device, PlatformThreadPriority(value));
}

void TMMWaveOut::SetWaveFormat(const WAVEFORMATEX* value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::SetWaveFormat");
  Close();
  TMMCustomWaveOutComponent::SetWaveFormat(value);
  if (m_deviceId != InvalidId && WaveFormat()) cp::waveOutWarmUp(m_deviceId, WaveFormat());
}

std::string TMMWaveOut::WaveOutDeviceName(int32_t device) {
  int32_t count = static_cast<int32_t>(cp::waveOutGetNumDevs());
  if (device < -1 || device >= count) return "";
  cp::WAVEOUTCAPS caps;
  if (cp::waveOutGetDevCaps(device, &caps) != cp::MMSYSERR_NOERROR) return "";
  return caps.szPname;
}

std::string TMMWaveOut::GetErrorText(uint32_t code) {
  char text[256];
  if (cp::waveOutGetErrorText(code, text, sizeof(text)) != cp::MMSYSERR_NOERROR) {
    return EngineMessage(msgUnknownError);
  }
  return text;
}

bool TMMWaveOut::QueryFormat(int32_t device, const WAVEFORMATEX* format) const {
  if (device < -1 || device >= m_numDevs || !format) return false;
  return cp::waveOutOpen(nullptr, device, format, nullptr, 0, cp::WAVE_FORMAT_QUERY) ==
         cp::MMSYSERR_NOERROR;
}

// --- errors ---------------------------------------------------------------------

void TMMWaveOut::RaiseError(const std::string& message) {
  FireError();
  throw EMMWaveOutError(message);
}

// The device layer's own words on what failed (the device, the system's
// reason) follow the engine's text.
std::string TMMWaveOut::CallError(const char* call, uint32_t code) {
  std::string text = GetErrorText(code);
  const std::string detail = cp::waveOutGetFailureText(Get(&Session::handle));
  if (!detail.empty()) text += " (" + detail + ")";
  return Prefixed(call, text);
}

// --- the session ---------------------------------------------------------------------

void TMMWaveOut::MoveTo(TWaveOutState to) {
  assert(MayMove(m_s.state, to) && "TMMWaveOut: a move the state table forbids");
  m_s.state = to;
  // A new ring: returns and messages of the old one are dropped.
  if (to == S::Opening || to == S::Priming) ++m_s.id;
}

bool TMMWaveOut::Live(uint64_t generation) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_s.id == generation && Refills(m_s.state);
}

uint8_t TMMWaveOut::DeviceState() const {
  switch (State()) {
    case S::Closed:
    case S::Opening:
      return dsClosed;
    case S::Cued:
      return dsOpened | dsPaused;
    case S::Priming:
    case S::Playing:
    case S::Ending:
    case S::Failed:
      return dsOpened | dsPlaying;
    case S::Paused:
      return dsOpened | dsPlaying | dsPaused;
    case S::Open:
    case S::Stopping:
    case S::Closing:
      break;
  }
  return dsOpened;
}

bool TMMWaveOut::OnCallbackThread() const { return m_thread && std::this_thread::get_id() == m_thread->ThreadId(); }

// Main thread. In cmThread mode the handler runs on the callback thread,
// which never waits for this one, so the wait lasts one buffer's work at
// most. In cmWindow mode a running handler is further up this thread's
// stack; it finds the session moved on after the callback that got here.
void TMMWaveOut::WaitForHandlers() {
  if (m_callBackMode != cmThread) return;
  std::unique_lock<std::mutex> lock(m_lock);
  ++m_s.handlerWaits;
  m_changed.wait(lock, [this] { return m_s.handlers == 0; });
  --m_s.handlerWaits;
}

// --- device operations --------------------------------------------------------------

void TMMWaveOut::Open() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Open");
  if (m_numDevs == 0) RaiseError(EngineMessage(msgNoWaveOutDevice));
  if (m_deviceId == InvalidId) RaiseError(EngineMessage(msgInvalidDeviceID));
  if (!WaveFormat()) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgInvalidWaveFormatLower)));
  if (IsOpen()) Close();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.state != S::Closed) return;
    MoveTo(S::Opening);
    m_s.handle = nullptr;
    generation = m_s.id;
  }
  try {
    if (!QueryFormat(m_deviceId, WaveFormat())) {
      // A device that is missing says so; the format text is for one that
      // is there but cannot play it.
      const uint32_t r = cp::waveOutOpen(nullptr, m_deviceId, WaveFormat(), nullptr, 0, cp::WAVE_FORMAT_QUERY);
      if (r != cp::MMSYSERR_NOERROR && r != cp::WAVERR_BADFORMAT) Fail("WaveOutOpen", r);
      RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgCantPlayFormat)));
    }
    if (!m_window) m_window = std::make_unique<Window>(this);
    TMMCustomSoundComponent::ChainOpen();
    // A callback of the chain closed it again.
    if (Get(&Session::id) != generation || State() != S::Opening) return;
    if (m_callBackMode == cmThread) CreateThread();
    uint32_t flags = cp::CALLBACK_FUNCTION;
    if (m_mapped && m_deviceId >= 0) flags |= cp::WAVE_MAPPED;
    cp::HWAVEOUT device = nullptr;
    uint32_t r = cp::waveOutOpen(&device, m_deviceId, WaveFormat(), &TMMWaveOut::DeviceCallback,
                                 reinterpret_cast<uintptr_t>(this), flags);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutOpen", r);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.handle = device;
    }
    cp::waveOutSetPriority(device, PlatformThreadPriority(m_priority));
    // The device layer raises the open notification before waveOutOpen
    // returns; it moved the session to Open.
    if (State() != S::Open) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgUnableToOpenDevice)));
    if (OnOpen) OnOpen(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Start() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Start");
  try {
    if (!IsOpen()) Open();
    uint64_t generation;
    bool paused;
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_s.state != S::Open && m_s.state != S::Cued) return;
      paused = m_s.state == S::Cued;
      MoveTo(S::Priming);
      generation = m_s.id;
      device = m_s.handle;
      m_s.Rewind();
      m_s.deviceCount = 0;
      m_s.loopsLeft = m_s.loopCount;
    }
    m_ringIndex = 0;

    bool busy = m_showHourGlass && static_cast<int64_t>(BufferSize()) * m_numBuffers > 100000 &&
                BusyCursorHook();
    if (busy) BusyCursorHook()(true);
    struct CursorRestore {
      bool on;
      ~CursorRestore() {
        if (on) BusyCursorHook()(false);
      }
    } restore{busy};

    // Prime while paused, so the first buffers start together.
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    TMMCustomSoundComponent::ChainStart();
    const Primed primed = PrimeAndGo(generation, paused);
    if (primed == Primed::Nothing) {
      TMMCustomSoundComponent::ChainStop();
      RaiseError(Prefixed("WaveOutStart", EngineMessage(msgUnableToStart)));
    }
    // A callback of the priming ended the session: nothing started.
    if (primed == Primed::Ended) return;
    restore.on = false;
    if (busy) BusyCursorHook()(false);
    if (OnStart) OnStart(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

TMMWaveOut::Primed TMMWaveOut::PrimeAndGo(uint64_t generation, bool paused) {
  cp::HWAVEOUT device = Get(&Session::handle);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_s.moreData = true;
  }
  int32_t written = 0;
  for (int32_t i = 0; i < m_numBuffers && Get(&Session::moreData); ++i) {
    TMMWaveHdr* hdr = BufferAt(i, true);
    cp::waveOutPrepareHeader(device, &hdr->wh);
    if (Load(hdr) <= 0) break;
    if (!Write(hdr, generation, true)) break;
    ++written;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A callback of the priming stopped or closed the device.
    if (m_s.id != generation || m_s.state != S::Priming) return Primed::Ended;
    if (written == 0) return Primed::Nothing;
    m_queueCount = written;
    MoveTo(paused ? S::Paused : S::Playing);
  }
  if (!paused) {
    uint32_t r = cp::waveOutRestart(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
  }
  return Primed::Going;
}

// Stops at once: nothing is written from here, the device hands every
// buffer back (its sound fades out over 5 ms), the chain stops once no
// handler runs.
void TMMWaveOut::Stop() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Stop");
  cp::HWAVEOUT device;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    switch (m_s.state) {
      case S::Cued:
      case S::Priming:
      case S::Playing:
      case S::Paused:
      case S::Ending:
      case S::Failed:
        break;
      default:
        return;
    }
    MoveTo(S::Stopping);
    m_s.wrapCount = 0;
    m_s.wrapValue = 0;
    device = m_s.handle;
    // A write under way on the callback thread is let finish (a device call
    // that never blocks); every later one is refused.
    m_changed.wait(lock, [this] { return !m_s.writing; });
  }
  try {
    // The device layer hands every buffer back before waveOutReset returns
    // (a device that did not answer counts as failed, its buffers as done).
    const uint32_t reset = cp::waveOutReset(device);
    // The ring is the handler's until it leaves (one buffer's work).
    WaitForHandlers();
    ReleaseRing(device);
    if (reset > 0) Fail("WaveOutReset", reset);
    TMMCustomSoundComponent::ChainStop();
    if (OnStop && !Destroying()) OnStop(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

// Main thread, state Stopping, no handler left: the ring goes back to the
// pool and the session to Open.
void TMMWaveOut::ReleaseRing(cp::HWAVEOUT device) {
  for (int32_t i = 0; i < m_queueCount; ++i) {
    TMMWaveHdr* hdr = m_buffers[i];
    if (!hdr) continue;
    if (!(HeaderFlags(hdr) & WHDR_DONE)) SetHeaderDone(hdr);
    cp::waveOutUnprepareHeader(device, &hdr->wh);
  }
  for (auto& entry : m_buffers) {
    if (!entry) continue;
    void* block = entry;
    m_allocator.ReleaseBuffer(block);
    entry = nullptr;
  }
  m_queueCount = 0;
  m_ringIndex = 0;
  std::lock_guard<std::mutex> guard(m_lock);
  m_s.deviceCount = 0;
  if (m_s.state == S::Stopping) MoveTo(S::Open);
}

void TMMWaveOut::Close() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Close");
  try {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_s.state == S::Closed || m_s.state == S::Closing) return;
    }
    // A failed stop closes the device itself (and raises).
    if (DeviceState() & (dsPlaying | dsPaused)) Stop();
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Closed by the stop's failure, or started again by a callback of it.
      if (m_s.state != S::Open && m_s.state != S::Opening) return;
      MoveTo(S::Closing);
      device = m_s.handle;
      if (!device) MoveTo(S::Closed);
    }
    if (device) {
      uint32_t r = cp::waveOutClose(device);
      if (r != cp::MMSYSERR_NOERROR) {
        {
          std::lock_guard<std::mutex> guard(m_lock);
          MoveTo(S::Open);
        }
        Fail("WaveOutClose", r);
      }
    }
    // No return reaches this component any more: its thread has nothing
    // left to do.
    EndThread();
    bool notified;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.handle = nullptr;
      // The close notification comes before waveOutClose returns.
      notified = m_s.state == S::Closed;
      if (!notified) MoveTo(S::Closed);
      m_s.wrapCount = 0;
      m_s.wrapValue = 0;
    }
    // Returns and messages of this session must not reach the next one.
    if (m_window) cp::RemoveMessages(m_window.get(), 0);
    TMMCustomSoundComponent::ChainClose();
    if (OnClose && !Destroying()) OnClose(this);
    if (!notified) RaiseError(Prefixed("WaveOutClose", EngineMessage(msgUnableToCloseDevice)));
  } catch (...) {
    // Swallowed without another OnError: this component's errors raised it
    // on their way (RaiseError, the stop's handler).
  }
}

void TMMWaveOut::Pause() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Pause");
  try {
    if (!IsOpen()) Open();
    TWaveOutState state;
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      state = m_s.state;
      device = m_s.handle;
      if (state == S::Open) MoveTo(S::Cued);
    }
    if (state != S::Open && state != S::Playing) return;
    if (state == S::Playing) {
      // No lock is held across the device calls. A failure is raised as it
      // comes; OnError may close the device.
      uint32_t r = cp::waveOutPause(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
      if (SoundUpstream()) {
        // Another device feeds this chain: drop the queue, the position
        // goes on from here.
        uint32_t samples = 0;
        r = QueryDevicePosition(device, samples);
        if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
        {
          std::lock_guard<std::mutex> guard(m_lock);
          if (m_s.state != S::Playing) return;
          m_s.positionBase += samples;
          MoveTo(S::Priming);
        }
        TakeRingBack(device);
      }
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_s.state != S::Playing && m_s.state != S::Priming) return;
      MoveTo(S::Paused);
    }
    TMMCustomSoundComponent::ChainPause();
    if (OnPause) OnPause(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Restart() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Restart");
  if (State() != S::Paused) return;
  try {
    TMMCustomSoundComponent::ChainRestart();
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_s.state != S::Paused) return;
      MoveTo(S::Playing);
      device = m_s.handle;
    }
    uint32_t r = cp::waveOutRestart(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    if (OnRestart) OnRestart(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

// Main thread, state Priming (a new generation): no handler refills, the
// returns queued for the old generation are dropped, the device hands every
// buffer back.
void TMMWaveOut::TakeRingBack(cp::HWAVEOUT device) {
  WaitForHandlers();
  if (m_callBackMode == cmThread) {
    if (m_thread) m_thread->DropQueued();
  } else if (m_window) {
    cp::RemoveMessages(m_window.get(), cp::MM_WOM_DONE);
  }
  uint32_t r = cp::waveOutReset(device);
  if (r > 0) Fail("WaveOutReset", r);
  m_ringIndex = 0;
  std::lock_guard<std::mutex> guard(m_lock);
  m_s.deviceCount = 0;
}

void TMMWaveOut::Reset() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Reset");
  cp::HWAVEOUT device;
  uint64_t generation;
  bool paused;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const TWaveOutState state = m_s.state;
    if (state != S::Playing && state != S::Paused && state != S::Cued && state != S::Ending) return;
    paused = state == S::Paused || state == S::Cued;
    MoveTo(S::Priming);
    generation = m_s.id;
    device = m_s.handle;
  }
  try {
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    TakeRingBack(device);
    r = cp::waveOutRestart(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.Rewind();
    }
    TMMCustomSoundComponent::ChainReset();
    if (PrimeAndGo(generation, paused) == Primed::Nothing) Stop();
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

int64_t TMMWaveOut::GetPosition() {
#ifdef CUEWELL_THREAD_CHECKS
  if (!cp::IsMainThread() && !OnCallbackThread())
    cp::ThreadRoleViolation("TMMWaveOut::GetPosition called off the main and callback threads");
#endif
  cp::HWAVEOUT device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    switch (m_s.state) {
      case S::Open:
      case S::Cued:
      case S::Priming:
      case S::Playing:
      case S::Paused:
      case S::Ending:
        break;
      default:
        return 0;
    }
    device = m_s.handle;
  }
  if (!WaveFormat() || !device) return 0;
  const int64_t played = static_cast<int64_t>(DevicePosition(device));
  int64_t position;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    position = played + m_s.positionBase + static_cast<int64_t>(m_s.wrapCount) * m_s.wrapValue - m_s.loopStart;
  }
  return SamplesToTime(WaveFormat(), position, TimeFormat());
}
