// TMMWaveOut: the device session and the control operations (open, start,
// pause, restart, reset, stop, close, position), the properties and the
// errors. The buffer pump is in MMWavOutPump.cpp, the routing of device
// notifications and returns to the threads in MMWavOutRouting.cpp.
#include "engine/output/MMWavOut.h"

#include <algorithm>
#include <chrono>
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
  MarkDestroying();
  Close();
  if (IsOpen()) {
    // A return handler held the close back. Nothing of the device may
    // outlive the component: wait for the handler and finish here.
    WaitForHandlers();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.stopDeferred = false;
      m_s.closeDeferred = false;
      m_s.closing = false;
    }
    try {
      Stop();
    } catch (...) {
    }
    Close();
  }
  {
    ControlGuard control(this);
    if (m_thread) {
      m_thread->SetTerminateEvent();
      bool ended = Get(&Session::threadEnded) || Get(&Session::threadFailed) || m_ready.Wait(5000);
      Set(&Session::threadEnded, ended);
      ReapThread();
    }
  }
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

// Not on the callback thread: waits until no return handler runs.
void TMMWaveOut::WaitForHandlers() {
  std::unique_lock<std::mutex> lock(m_lock);
  ++m_s.handlerWaits;
  m_changed.wait(lock, [this] { return m_s.handlerDepth <= 0; });
  --m_s.handlerWaits;
}

// Any thread: waits until no other thread runs a control operation.
void TMMWaveOut::AcquireControl() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait(lock, [&] { return m_s.controlDepth == 0 || m_s.controlOwner == self; });
  m_s.controlOwner = self;
  ++m_s.controlDepth;
}

bool TMMWaveOut::TryAcquireControl() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_s.controlDepth != 0 && m_s.controlOwner != self) return false;
  m_s.controlOwner = self;
  ++m_s.controlDepth;
  return true;
}

// Lets go of a control operation; the last one wakes the threads that wait
// for it (another caller, a failing callback thread).
void TMMWaveOut::ReleaseControl() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (--m_s.controlDepth > 0) return;
  m_s.controlOwner = std::thread::id();
  m_changed.notify_all();
}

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

void TMMWaveOut::SetLooping(bool value) {
  if (value == m_looping) return;
  m_looping = value;
  m_loopsLeft = m_loopCount;
}

void TMMWaveOut::SetLoopCount(uint16_t value) {
  if (value == m_loopCount) return;
  m_loopCount = value;
  m_loopsLeft = value;
}

void TMMWaveOut::SetPriority(TThreadPriority value) {
  m_priority = value;
  ControlGuard control(this);
  if (m_thread && !m_thread->Finished()) m_thread->SetPriority(value);
  // The device thread feeds the card the refilled buffers: it runs at the
  // callback thread's priority, or a loaded machine starves it first.
  if (cp::HWAVEOUT device = Device()) cp::waveOutSetPriority(device, PlatformThreadPriority(value));
}

void TMMWaveOut::SetWaveFormat(const WAVEFORMATEX* value) {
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
  const std::string detail = cp::waveOutGetFailureText(Device());
  if (!detail.empty()) text += " (" + detail + ")";
  return Prefixed(call, text);
}

// --- device operations --------------------------------------------------------------

void TMMWaveOut::Open() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Open");
  ControlGuard control(this);
  if (m_numDevs == 0) RaiseError(EngineMessage(msgNoWaveOutDevice));
  if (m_deviceId == InvalidId) RaiseError(EngineMessage(msgInvalidDeviceID));
  if (!WaveFormat()) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgInvalidWaveFormatLower)));
  if (IsOpen()) Close();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_s.device & dsClosed) || m_s.closing) return;
    m_s.resetting = false;
    m_s.stopping = false;
    m_s.endPosted = false;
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
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.handle = nullptr;
      m_s.closeDeferred = false;
      ++m_s.id;
    }
    TMMCustomSoundComponent::ChainOpen();
    if (m_callBackMode == cmThread) CreateThread();
    uint32_t flags = cp::CALLBACK_FUNCTION;
    if (m_mapped && m_deviceId >= 0) flags |= cp::WAVE_MAPPED;
    cp::HWAVEOUT device = nullptr;
    uint32_t r = cp::waveOutOpen(&device, m_deviceId, WaveFormat(), &TMMWaveOut::DeviceCallback,
                                 reinterpret_cast<uintptr_t>(this), flags);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutOpen", r);
    Set(&Session::handle, device);
    cp::waveOutSetPriority(device, PlatformThreadPriority(m_priority));
    // The device layer raises the open notification before waveOutOpen
    // returns.
    if (!(DeviceState() & dsOpened)) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgUnableToOpenDevice)));
    if (OnOpen) OnOpen(this);
  } catch (...) {
    FireError();
    Set(&Session::device, uint8_t{dsOpened});
    Close();
    Set(&Session::device, uint8_t{dsClosed});
    throw;
  }
}

void TMMWaveOut::Start() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Start");
  ControlGuard control(this);
  try {
    if (!IsOpen()) Open();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if ((m_s.device & dsClosed) || (m_s.device & dsPlaying)) return;
      m_s.Rewind();
      m_s.handlerDepth = 0;
      m_s.deviceCount = 0;
      m_s.stopDeferred = false;
      m_s.resetting = false;
      m_s.stopping = false;
      m_s.endPosted = false;
    }
    m_ringIndex = 0;
    m_loopsLeft = m_loopCount;

    bool busy = m_showHourGlass && static_cast<int64_t>(BufferSize()) * m_numBuffers > 100000 &&
                BusyCursorHook();
    if (busy) BusyCursorHook()(true);
    struct CursorRestore {
      bool on;
      ~CursorRestore() {
        if (on) BusyCursorHook()(false);
      }
    } restore{busy};

    cp::HWAVEOUT device = Device();
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    TMMCustomSoundComponent::ChainStart();

    // Prime while paused, so the first buffers start together. The device
    // counts as playing from here, so that a Close from a callback of the
    // priming pulls stops it (and hands the queued buffers back) first.
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.device |= dsPlaying;
    }
    int32_t written = Prime();
    // A callback of the priming pulls closed the device: nothing to start.
    if (!IsOpen()) return;
    m_queueCount = written;
    restore.on = false;
    if (busy) BusyCursorHook()(false);

    if (m_queueCount == 0) {
      TMMCustomSoundComponent::ChainStop();
      RaiseError(Prefixed("WaveOutStart", EngineMessage(msgUnableToStart)));
    }
    if (!(DeviceState() & dsPaused)) {
      r = cp::waveOutRestart(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    }
    if (OnStart) OnStart(this);
  } catch (...) {
    FireError();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.device |= dsPlaying;
    }
    Close();
    Set(&Session::device, uint8_t{dsClosed});
    throw;
  }
}

void TMMWaveOut::Stop() {
  ControlGuard control(this);
  if (!(DeviceState() & (dsPlaying | dsPaused))) return;
  try {
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.stopping = true;
      m_s.resetting = true;
      m_s.wrapCount = 0;
      m_s.wrapValue = 0;
      device = m_s.handle;
    }
    uint32_t r = cp::waveOutReset(device);
    if (r > 0) Fail("WaveOutReset", r);
    bool strays;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_s.deviceCount <= 0) m_s.resetting = false;
      if (!(m_s.device & (dsPlaying | dsPaused))) return;
      if (m_s.handlerDepth > 0) {
        // The handler's end message completes the stop.
        m_s.stopDeferred = true;
        return;
      }
      // A handler that ran while the stop began, and has left since, may
      // have written behind the reset's sweep. No handler writes from here
      // on, so a second reset takes those buffers back.
      strays = m_s.deviceCount > 0;
      m_s.device &= static_cast<uint8_t>(~(dsPlaying | dsPaused));
    }
    if (strays) {
      r = cp::waveOutReset(device);
      if (r > 0) Fail("WaveOutReset", r);
    }
    // The device layer hands every buffer back before waveOutReset returns
    // (a device that did not answer counts as failed, its buffers as done).
    TMMCustomSoundComponent::ChainStop();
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
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.deviceCount = 0;
      m_s.stopDeferred = false;
    }
    if (OnStop && !Destroying()) OnStop(this);
    if (Get(&Session::closeDeferred)) Close();
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::CloseAndWait() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::CloseAndWait");
  Close();
  // The end message of the handler that held the close back finishes it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (IsOpen() && Get(&Session::closeDeferred)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    cp::WaitAndProcessMessages(static_cast<int>(left));
  }
}

void TMMWaveOut::Close() {
  ControlGuard control(this);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.device & dsClosed) return;
    if (m_s.closing && !m_s.closeDeferred) return;
    m_s.closing = true;
    // Ends a priming that is under way further up this thread.
    m_s.stopping = true;
  }
  try {
    if (DeviceState() & (dsPlaying | dsPaused)) Stop();
    cp::HWAVEOUT device;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The stop may have completed a deferred close already.
      if (m_s.device & dsClosed) return;
      if (m_s.stopDeferred) {
        m_s.closeDeferred = true;
        return;
      }
      m_s.closeDeferred = false;
      device = m_s.handle;
      if (!device) m_s.device = dsClosed;
    }
    if (device) {
      uint32_t r = cp::waveOutClose(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutClose", r);
      // The close notification comes before waveOutClose returns.
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.wrapCount = 0;
      m_s.wrapValue = 0;
    }
    TMMCustomSoundComponent::ChainClose();
    if (m_callBackMode == cmThread) EndThread();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.handle = nullptr;
      m_s.closing = false;
    }
    // Returns and end messages of this session must not reach the next one.
    if (m_window) cp::RemoveMessages(m_window.get(), 0);
    if (OnClose && !Destroying()) OnClose(this);
    if (!(DeviceState() & dsClosed)) {
      RaiseError(Prefixed("WaveOutClose", EngineMessage(msgUnableToCloseDevice)));
    }
  } catch (...) {
    // Swallowed without another OnError: this component's errors raised it
    // on their way (RaiseError, the stop's handler).
    Set(&Session::closing, false);
  }
}

void TMMWaveOut::Pause() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Pause");
  ControlGuard control(this);
  try {
    if (!IsOpen()) Open();
    uint8_t state = DeviceState();
    if ((state & dsClosed) || (state & dsPaused)) return;
    if (state & dsPlaying) {
      // No lock is held across the device calls: they wait for the device
      // thread, and the return handler takes the component lock. A failure
      // is raised as it comes; OnError may close the device.
      cp::HWAVEOUT device = Device();
      uint32_t r = cp::waveOutPause(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_s.device |= dsPaused;
      }
      if (SoundUpstream()) {
        // Another device feeds this chain: drop the queue, the position
        // goes on from here.
        uint32_t samples = 0;
        r = QueryDevicePosition(samples);
        if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_s.positionBase += samples;
          m_s.resetting = true;
        }
        r = cp::waveOutReset(device);
        if (r > 0) Fail("WaveOutReset", r);
        m_ringIndex = 0;
        Set(&Session::deviceCount, 0);
      }
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.device |= dsPaused;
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
  ControlGuard control(this);
  uint8_t state = DeviceState();
  if (!(state & dsPlaying) || !(state & dsPaused)) return;
  try {
    Set(&Session::resetting, false);
    TMMCustomSoundComponent::ChainRestart();
    uint32_t r = cp::waveOutRestart(Device());
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.device &= static_cast<uint8_t>(~dsPaused);
    }
    if (OnRestart) OnRestart(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Reset() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveOut::Reset");
  ControlGuard control(this);
  cp::HWAVEOUT device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_s.device & (dsPlaying | dsPaused)) || m_s.resetting) return;
    m_s.resetting = true;
    device = m_s.handle;
  }
  try {
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    if (m_callBackMode == cmWindow) {
      if (m_window) cp::RemoveMessages(m_window.get(), cp::MM_WOM_DONE);
    } else if (m_callBackMode == cmThread && m_thread) {
      m_thread->Flush();
      // A handler that was already past its entry writes its buffer; let it
      // finish before the ring is primed again.
      WaitForHandlers();
    }
    r = cp::waveOutReset(device);
    if (r > 0) Fail("WaveOutReset", r);
    // Every buffer came back before waveOutReset returned.
    Set(&Session::resetting, false);
    r = cp::waveOutRestart(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    m_ringIndex = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_s.deviceCount = 0;
      m_s.Rewind();
    }
    TMMCustomSoundComponent::ChainReset();
    int32_t written = Prime();
    if (!IsOpen()) return;
    m_queueCount = written;
    if (!(DeviceState() & dsPaused)) {
      r = cp::waveOutRestart(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    }
    if (m_queueCount == 0) Stop();
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

int64_t TMMWaveOut::GetPosition() {
  // Another caller may be closing the device: the main thread waits for it,
  // the others do not block the control operations.
  if (cp::IsMainThread()) {
    AcquireControl();
  } else if (!TryAcquireControl()) {
    return 0;
  }
  struct Release {
    TMMWaveOut* owner;
    ~Release() { owner->ReleaseControl(); }
  } release{this};
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if ((m_s.device & dsClosed) || !WaveFormat() || m_s.closeDeferred || !m_s.handle) return 0;
  }
  const int64_t played = static_cast<int64_t>(DevicePosition());
  int64_t position;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    position = played + m_s.positionBase + static_cast<int64_t>(m_s.wrapCount) * m_s.wrapValue - m_s.loopStart;
  }
  return SamplesToTime(WaveFormat(), position, TimeFormat());
}

