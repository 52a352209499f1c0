#include "engine/output/MMWavOut.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"

namespace cp = cuewell::platform;

namespace {

// Between a platform call's name and its error text.
const char* const kPrefixEnd = ":\n\r";

std::function<void(bool)>& BusyCursorHook() {
  static std::function<void(bool)> hook;
  return hook;
}

uint32_t HeaderFlags(TMMWaveHdr* hdr) {
  return std::atomic_ref<uint32_t>(hdr->wh.dwFlags).load(std::memory_order_acquire);
}

void SetHeaderDone(TMMWaveHdr* hdr) {
  std::atomic_ref<uint32_t>(hdr->wh.dwFlags).fetch_or(WHDR_DONE, std::memory_order_acq_rel);
}

std::string Prefixed(const char* call, const std::string& text) { return std::string(call) + kPrefixEnd + text; }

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

// ---------------------------------------------------------------------------
// TMMWaveOutThread

TMMWaveOutThread::TMMWaveOutThread(TMMWaveOut* owner) : TMMDSPThread(owner), m_waveOut(owner) {}

TMMWaveOutThread::~TMMWaveOutThread() {
  if (!Finished()) {
    SetTerminateEvent();
    Terminate();
    WaitFor();
  }
}

bool TMMWaveOutThread::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_count == kCapacity) return false;
    m_ring[(m_head + m_count) % kCapacity] = {msg, wParam, lParam};
    ++m_count;
  }
  m_cv.notify_one();
  return true;
}

void TMMWaveOutThread::SetTerminateEvent() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_terminate = true;
  }
  m_cv.notify_one();
}

void TMMWaveOutThread::SetFlushEvent() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_flush = true;
  }
  m_cv.notify_one();
}

bool TMMWaveOutThread::FlushEventSet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_flush;
}

bool TMMWaveOutThread::TerminateEventSet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_terminate;
}

void TMMWaveOutThread::Execute() {
  TMMWaveOut* w = m_waveOut;
  SetPriority(w->m_priority);
  w->m_ready.Set();
  try {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_flush) {
        // Reset drops the returns that are already queued; it waits for the
        // event to be reset.
        m_count = 0;
        m_flush = false;
        continue;
      }
      if (m_count > 0) {
        Msg m = m_ring[m_head];
        m_head = (m_head + 1) % kCapacity;
        --m_count;
        lock.unlock();
        if (m.msg == cp::MM_WOM_DONE && m.wParam == w->m_session.load() && !w->m_stopping.load()) {
          w->ReturnHandler(reinterpret_cast<PWaveHdr>(m.lParam));
        }
        lock.lock();
        continue;
      }
      if (m_terminate) {
        m_terminate = false;
        break;
      }
      m_cv.wait(lock, [this] { return m_count > 0 || m_terminate || m_flush; });
    }
  } catch (...) {
    w->ThreadFailed(std::current_exception());
  }
  w->m_ready.Set();
}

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
    for (int i = 0; i < 500 && m_handlerDepth.load() > 0; ++i) Delay(10, false);
    m_stopDeferred = false;
    m_closeDeferred = false;
    m_closing = false;
    try {
      Stop();
    } catch (...) {
    }
    Close();
  }
  {
    std::lock_guard<std::recursive_mutex> control(m_control);
    if (m_thread) {
      m_thread->SetTerminateEvent();
      m_threadEnded = m_threadEnded || m_threadFailed.load() || m_ready.Wait(5000);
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
}

void TMMWaveOut::SetBusyCursorHook(std::function<void(bool)> hook) { BusyCursorHook() = std::move(hook); }

// --- properties -----------------------------------------------------------------

void TMMWaveOut::CheckClosed() {
  if (IsOpen()) RaiseError(EngineMessage(msgPropertyWhileOpen));
}

void TMMWaveOut::SetBufferSize(int32_t value) {
  CheckClosed();
  value = std::max<int32_t>(value, 32);
  if (value == TMMCustomWaveOutComponent::BufferSize()) return;
  // Blocks of the old size are of no use any more.
  for (auto& b : m_buffers) b = nullptr;
  m_allocator.FreeAllBuffers();
  TMMCustomWaveOutComponent::SetBufferSize(value);
}

void TMMWaveOut::SetNumBuffers(int32_t value) {
  CheckClosed();
  if (value < 2) return;
  m_numBuffers = std::min(value, kMaxWaveOutBuffers);
}

void TMMWaveOut::SetDeviceID(TMMDeviceId value) {
  CheckClosed();
  m_productName = EngineMessage(msgNoWaveOutDevice);
  if (m_numDevs > 0 && value >= -1 && value < m_numDevs) {
    cp::WAVEOUTCAPS caps;
    if (cp::waveOutGetDevCaps(value, &caps) == cp::MMSYSERR_NOERROR) m_productName = caps.szPname;
  }
  m_deviceId = (value < -1 || value >= m_numDevs) ? InvalidId : value;
}

void TMMWaveOut::SetCallBackMode(TMMCBMode value) {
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
  std::lock_guard<std::recursive_mutex> control(m_control);
  if (m_thread && !m_thread->Finished()) m_thread->SetPriority(value);
  // The device thread feeds the card the refilled buffers: it runs at the
  // callback thread's priority, or a loaded machine starves it first.
  if (cp::HWAVEOUT device = m_device.load()) cp::waveOutSetPriority(device, PlatformThreadPriority(value));
}

void TMMWaveOut::SetWaveFormat(const WAVEFORMATEX* value) {
  Close();
  TMMCustomWaveOutComponent::SetWaveFormat(value);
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
  const std::string detail = cp::waveOutGetFailureText(m_device.load());
  if (!detail.empty()) text += " (" + detail + ")";
  return Prefixed(call, text);
}

// --- device notifications ----------------------------------------------------------

// Device thread. Counts returns down; passes them on to the thread that the
// callback mode selects. Never waits for another thread.
void TMMWaveOut::DeviceCallback(cp::HWAVEOUT, uint32_t msg, uintptr_t instance, uintptr_t param1,
                                uintptr_t) {
  auto* self = reinterpret_cast<TMMWaveOut*>(instance);
  if (!self) return;
  switch (msg) {
    case cp::MM_WOM_OPEN:
      self->m_state = dsOpened;
      break;
    case cp::MM_WOM_CLOSE:
      self->m_state = dsClosed;
      break;
    case cp::MM_WOM_DONE: {
      int32_t left = --self->m_deviceCount;
      if (self->m_resetting.load()) {
        if (left <= 0) self->m_resetting = false;
        return;
      }
      if (self->m_stopping.load()) return;
      uint64_t session = self->m_session.load();
      switch (self->m_callBackMode) {
        case cmWindow:
          cp::PostMessage(self->m_window.get(), cp::MM_WOM_DONE, static_cast<uintptr_t>(session),
                          static_cast<intptr_t>(param1));
          break;
        case cmCallback:
          try {
            self->ReturnHandler(reinterpret_cast<PWaveHdr>(param1));
          } catch (...) {
            self->Close();
            cp::HandleException(std::current_exception());
          }
          break;
        case cmThread:
          if (self->m_thread) {
            self->m_thread->PostMessage(cp::MM_WOM_DONE, static_cast<uintptr_t>(session),
                                        static_cast<intptr_t>(param1));
          }
          break;
      }
      break;
    }
    default:
      break;
  }
}

// Main thread.
void TMMWaveOut::HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (wParam != m_session.load()) return;
  try {
    if (msg == cp::MM_WOM_DONE) {
      if (!m_stopping.load()) ReturnHandler(reinterpret_cast<PWaveHdr>(lParam));
    } else if (msg == MM_WAVEOUT_END) {
      Stop();
    }
  } catch (...) {
    FireError();
    Close();
    cp::HandleException(std::current_exception());
  }
}

// --- the return handler ---------------------------------------------------------------

void TMMWaveOut::AccountDevicePosition(uint32_t position, uint32_t& last, uint32_t& wrapValue,
                                       int32_t& wrapCount) {
  if (position < last && last - position >= 65535) {
    wrapValue = (last & 0xFFF00000u) | 0xFFFFFu;
    ++wrapCount;
  }
  last = position;
}

// The thread that CallBackMode selects. Hands the played buffer on, refills
// it and writes it again; posts the end message when nothing more follows or
// a stop waits for this handler.
void TMMWaveOut::ReturnHandler(PWaveHdr lpWaveHdr) {
  {
    // Entering and leaving are decided under the lock that Stop decides its
    // deferral under, so a stop either sees this handler or is seen by it.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_state.load() & dsPlaying) || StoppingOrResetting()) return;
    ++m_handlerDepth;
  }
  std::exception_ptr error;
  try {
    TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
    cp::HWAVEOUT device = m_device.load();
    cp::waveOutUnprepareHeader(device, lpWaveHdr);
    if (m_queueCount > 0 && ++m_ringIndex >= m_queueCount) m_ringIndex = 0;
    hdr->wh.dwBytesRecorded = hdr->SavedLength;
    TMMWaveHdr* next = m_queueCount > 0 ? m_buffers[m_ringIndex] : nullptr;
    hdr->NextBuffer = next;
    if (next) next->wh.dwBytesRecorded = next->SavedLength;
    TMMDSPComponent::BufferReady(lpWaveHdr);

    uint32_t p = DevicePosition();
    uint32_t wrapValue = m_wrapValue.load();
    int32_t wrapCount = m_wrapCount.load();
    AccountDevicePosition(p, m_lastDevicePosition, wrapValue, wrapCount);
    m_wrapValue = wrapValue;
    m_wrapCount = wrapCount;

    if (m_moreData.load() && !m_stopDeferred.load()) {
      if (m_looping && hdr->Looped) {
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_loopStart = p;
          hdr->Looped = 0;
        }
        TMMCustomSoundComponent::ChainLooped();
        if (OnLooping) OnLooping(this);
      }
      for (int i = 0; i < 65000 && !(HeaderFlags(hdr) & WHDR_DONE); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      int32_t n = Load(hdr);
      if (n <= 0 && !m_stopDeferred.load()) RaiseError(EngineMessage(msgErrorFillingBuffer));
      if (!m_stopDeferred.load()) Write(hdr);
    }
  } catch (...) {
    error = std::current_exception();
    FireError();
  }
  bool end = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_handlerDepth;
    // The end comes when a stop waits for this handler, or when the last
    // buffer is back and the chain announced nothing more. A count that is
    // 0 while more data follows is only an underrun: the buffers still
    // queued for this thread will refill the device.
    if (m_handlerDepth.load() == 0 &&
        (m_stopDeferred.load() || (m_deviceCount.load() <= 0 && !m_moreData.load())) &&
        !m_endPosted.load()) {
      m_endPosted = true;
      m_stopping = true;
      end = true;
    }
  }
  if (end) {
    uint32_t r = cp::waveOutPause(m_device.load());
    cp::PostMessage(m_window.get(), MM_WAVEOUT_END, static_cast<uintptr_t>(m_session.load()), 0);
    if (r != cp::MMSYSERR_NOERROR && !error) {
      try {
        Fail("WaveOutPause", r);
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

int32_t TMMWaveOut::Load(TMMWaveHdr* hdr) {
  m_moreData = false;
  uint32_t capacity = static_cast<uint32_t>(BufferSize());
  hdr->wh.dwBufferLength = capacity;
  hdr->wh.dwBytesRecorded = 0;
  hdr->Looping = m_looping ? MMTrue : 0;
  if (m_looping) {
    hdr->LoopCount = m_loopCount;
    hdr->LoopsLeft = m_loopsLeft;
    hdr->Looped = 0;
  }
  bool more = false;
  TMMDSPComponent::BufferLoad(&hdr->wh, more);
  // A source must not claim more than the buffer holds; the device would
  // play memory behind the buffer.
  hdr->wh.dwBytesRecorded = std::min(hdr->wh.dwBytesRecorded, capacity);
  hdr->wh.dwBufferLength = hdr->wh.dwBytesRecorded;
  if (m_looping) m_loopsLeft = hdr->LoopsLeft;
  int32_t n = static_cast<int32_t>(hdr->wh.dwBytesRecorded);
  m_moreData = more && n > 0;
  return n;
}

void TMMWaveOut::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  Load(AsMMWaveHdr(lpWaveHdr));
  MoreBuffers = m_moreData.load();
}

bool TMMWaveOut::Write(TMMWaveHdr* hdr) {
  if (OnBufferFilled) OnBufferFilled(this, &hdr->wh);
  if (m_stopping.load()) return false;
  cp::HWAVEOUT device = m_device.load();
  cp::waveOutPrepareHeader(device, &hdr->wh);
  hdr->SavedLength = hdr->wh.dwBytesRecorded;
  // Counted before the write: a fast device may hand the buffer back before
  // waveOutWrite returns.
  ++m_deviceCount;
  uint32_t r = cp::waveOutWrite(device, &hdr->wh);
  if (r != cp::MMSYSERR_NOERROR) {
    --m_deviceCount;
    Fail("WaveOutWrite", r);
  }
  return true;
}

TMMWaveHdr* TMMWaveOut::BufferAt(int32_t index, bool allocate) {
  TMMWaveHdr*& entry = m_buffers[index];
  if (!entry && allocate) {
    uint32_t size = static_cast<uint32_t>(BufferSize());
    void* block = m_allocator.AllocBuffer(GHND_ZEROFIXED, static_cast<uint32_t>(sizeof(TMMWaveHdr)) + size);
    if (!block) RaiseError(EngineMessage(msgWaveHeaderAlloc));
    entry = static_cast<TMMWaveHdr*>(block);
    std::memset(entry, 0, sizeof(TMMWaveHdr));
    entry->wh.lpData = WaveHdrData(entry);
    entry->wh.dwBufferLength = size;
  }
  return entry;
}

// The caller's thread, device paused: loads and writes buffers 0, 1, ...
// until the ring is full or the chain has no more. Returns how many were
// written.
int32_t TMMWaveOut::Prime() {
  cp::HWAVEOUT device = m_device.load();
  m_moreData = true;
  int32_t written = 0;
  for (int32_t i = 0; i < m_numBuffers && m_moreData.load(); ++i) {
    TMMWaveHdr* hdr = BufferAt(i, true);
    cp::waveOutPrepareHeader(device, &hdr->wh);
    if (Load(hdr) <= 0) break;
    if (!Write(hdr)) break;
    ++written;
  }
  return written;
}

uint32_t TMMWaveOut::QueryDevicePosition(uint32_t& samples) {
  cp::HWAVEOUT device = m_device.load();
  cp::MMTIME t{cp::TIME_SAMPLES, {0}};
  uint32_t r = cp::waveOutGetPosition(device, &t);
  if (r == cp::MMSYSERR_NOERROR && t.wType == cp::TIME_SAMPLES) {
    samples = t.u.sample;
    return r;
  }
  t.wType = cp::TIME_BYTES;
  r = cp::waveOutGetPosition(device, &t);
  if (r == cp::MMSYSERR_NOERROR) samples = static_cast<uint32_t>(BytesToSamples64(WaveFormat(), t.u.cb));
  return r;
}

uint32_t TMMWaveOut::DevicePosition() {
  uint32_t samples = 0;
  uint32_t r = QueryDevicePosition(samples);
  if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
  return samples;
}

// --- device operations --------------------------------------------------------------

void TMMWaveOut::Open() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  if (m_numDevs == 0) RaiseError(EngineMessage(msgNoWaveOutDevice));
  if (m_deviceId == InvalidId) RaiseError(EngineMessage(msgInvalidDeviceID));
  if (!WaveFormat()) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgInvalidWaveFormatLower)));
  if (IsOpen()) Close();
  if (IsOpen() || m_closing.load()) return;
  m_closing = false;
  m_resetting = false;
  m_stopping = false;
  m_endPosted = false;
  try {
    if (!QueryFormat(m_deviceId, WaveFormat())) {
      // A device that is missing says so; the format text is for one that
      // is there but cannot play it.
      const uint32_t r = cp::waveOutOpen(nullptr, m_deviceId, WaveFormat(), nullptr, 0, cp::WAVE_FORMAT_QUERY);
      if (r != cp::MMSYSERR_NOERROR && r != cp::WAVERR_BADFORMAT) Fail("WaveOutOpen", r);
      RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgCantPlayFormat)));
    }
    if (!m_window) m_window = std::make_unique<Window>(this);
    m_device = nullptr;
    m_closeDeferred = false;
    ++m_session;
    TMMCustomSoundComponent::ChainOpen();
    if (m_callBackMode == cmThread) CreateThread();
    uint32_t flags = cp::CALLBACK_FUNCTION;
    if (m_mapped && m_deviceId >= 0) flags |= cp::WAVE_MAPPED;
    cp::HWAVEOUT device = nullptr;
    uint32_t r = cp::waveOutOpen(&device, m_deviceId, WaveFormat(), &TMMWaveOut::DeviceCallback,
                                 reinterpret_cast<uintptr_t>(this), flags);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutOpen", r);
    m_device = device;
    cp::waveOutSetPriority(device, PlatformThreadPriority(m_priority));
    for (int i = 0; i < 500 && !(m_state.load() & dsOpened); ++i) Delay(10, false);
    if (!(m_state.load() & dsOpened)) RaiseError(Prefixed("WaveOutOpen", EngineMessage(msgUnableToOpenDevice)));
    if (OnOpen) OnOpen(this);
  } catch (...) {
    FireError();
    m_state = dsOpened;
    Close();
    m_state = dsClosed;
    throw;
  }
}

void TMMWaveOut::Start() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  try {
    if (!IsOpen()) Open();
    uint8_t state = m_state.load();
    if (!IsOpen() || (state & dsPlaying)) return;
    m_positionBase = 0;
    m_lastDevicePosition = 0;
    m_wrapCount = 0;
    m_wrapValue = 0;
    m_loopStart = 0;
    m_handlerDepth = 0;
    m_ringIndex = 0;
    m_deviceCount = 0;
    m_loopsLeft = m_loopCount;
    m_stopDeferred = false;
    m_resetting = false;
    m_stopping = false;
    m_endPosted = false;

    bool busy = m_showHourGlass && static_cast<int64_t>(BufferSize()) * m_numBuffers > 100000 &&
                BusyCursorHook();
    if (busy) BusyCursorHook()(true);
    struct CursorRestore {
      bool on;
      ~CursorRestore() {
        if (on) BusyCursorHook()(false);
      }
    } restore{busy};

    cp::HWAVEOUT device = m_device.load();
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    TMMCustomSoundComponent::ChainStart();

    // Prime while paused, so the first buffers start together. The device
    // counts as playing from here, so that a Close from a callback of the
    // priming pulls stops it (and hands the queued buffers back) first.
    m_state |= dsPlaying;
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
    if (!(m_state.load() & dsPaused)) {
      r = cp::waveOutRestart(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    }
    if (OnStart) OnStart(this);
  } catch (...) {
    FireError();
    m_state |= dsPlaying;
    Close();
    m_state = dsClosed;
    throw;
  }
}

void TMMWaveOut::Stop() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  if (!(m_state.load() & (dsPlaying | dsPaused))) return;
  try {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stopping = true;
      m_resetting = true;
    }
    m_wrapCount = 0;
    m_wrapValue = 0;
    cp::HWAVEOUT device = m_device.load();
    uint32_t r = cp::waveOutReset(device);
    if (r > 0) Fail("WaveOutReset", r);
    if (m_deviceCount.load() <= 0) m_resetting = false;

    if (!(m_state.load() & (dsPlaying | dsPaused))) return;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_handlerDepth.load() > 0) {
        // The handler's end message completes the stop.
        m_stopDeferred = true;
        return;
      }
    }
    m_state &= static_cast<uint8_t>(~(dsPlaying | dsPaused));
    // The device layer hands every buffer back before waveOutReset returns;
    // the wait only covers a device that is late with it.
    for (int i = 0; i < 500 && m_deviceCount.load() != 0; ++i) Delay(10, false);
    TMMCustomSoundComponent::ChainStop();
    for (int32_t i = 0; i < m_queueCount; ++i) {
      TMMWaveHdr* hdr = m_buffers[i];
      if (!hdr) continue;
      int spins = 0;
      while (!(HeaderFlags(hdr) & WHDR_DONE) && spins < 65000) ++spins;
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
    m_deviceCount = 0;
    m_ringIndex = 0;
    m_stopDeferred = false;
    if (OnStop && !Destroying()) OnStop(this);
    if (m_closeDeferred.load()) Close();
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Close() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  if (!IsOpen()) return;
  if (m_closing.load() && !m_closeDeferred.load()) return;
  m_closing = true;
  // Ends a priming that is under way further up this thread.
  m_stopping = true;
  try {
    if (m_state.load() & (dsPlaying | dsPaused)) Stop();
    // The stop may have completed a deferred close already.
    if (!IsOpen()) return;
    if (m_stopDeferred.load()) {
      m_closeDeferred = true;
      return;
    }
    m_closeDeferred = false;
    cp::HWAVEOUT device = m_device.load();
    if (device) {
      uint32_t r = cp::waveOutClose(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutClose", r);
      for (int i = 0; i < 500 && !(m_state.load() & dsClosed); ++i) Delay(10, false);
      m_wrapCount = 0;
      m_wrapValue = 0;
    } else {
      m_state = dsClosed;
    }
    TMMCustomSoundComponent::ChainClose();
    if (m_callBackMode == cmThread) EndThread();
    m_device = nullptr;
    m_closing = false;
    // Returns and end messages of this session must not reach the next one.
    if (m_window) cp::RemoveMessages(m_window.get(), 0);
    if (OnClose && !Destroying()) OnClose(this);
    if (!(m_state.load() & dsClosed)) {
      RaiseError(Prefixed("WaveOutClose", EngineMessage(msgUnableToCloseDevice)));
    }
  } catch (...) {
    // Swallowed without another OnError: this component's errors raised it
    // on their way (RaiseError, the stop's handler).
    m_closing = false;
  }
}

void TMMWaveOut::Pause() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  try {
    if (!IsOpen()) Open();
    uint8_t state = m_state.load();
    if (!IsOpen() || (state & dsPaused)) return;
    if (state & dsPlaying) {
      // No lock is held across the device calls: they wait for the device
      // thread, and the return handler takes the component lock. A failure
      // is raised as it comes; OnError may close the device.
      cp::HWAVEOUT device = m_device.load();
      uint32_t r = cp::waveOutPause(device);
      if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
      m_state |= dsPaused;
      if (SoundUpstream()) {
        // Another device feeds this chain: drop the queue, the position
        // goes on from here.
        uint32_t samples = 0;
        r = QueryDevicePosition(samples);
        if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_positionBase += samples;
          m_resetting = true;
        }
        r = cp::waveOutReset(device);
        if (r > 0) Fail("WaveOutReset", r);
        m_ringIndex = 0;
        m_deviceCount = 0;
      }
    }
    m_state |= dsPaused;
    TMMCustomSoundComponent::ChainPause();
    if (OnPause) OnPause(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Restart() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  uint8_t state = m_state.load();
  if (!(state & dsPlaying) || !(state & dsPaused)) return;
  try {
    m_resetting = false;
    TMMCustomSoundComponent::ChainRestart();
    uint32_t r = cp::waveOutRestart(m_device.load());
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    m_state &= static_cast<uint8_t>(~dsPaused);
    if (OnRestart) OnRestart(this);
  } catch (...) {
    FireError();
    Close();
    throw;
  }
}

void TMMWaveOut::Reset() {
  std::lock_guard<std::recursive_mutex> control(m_control);
  if (!(m_state.load() & (dsPlaying | dsPaused)) || m_resetting.load()) return;
  try {
    cp::HWAVEOUT device = m_device.load();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_resetting = true;
    }
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    if (m_callBackMode == cmWindow) {
      if (m_window) cp::RemoveMessages(m_window.get(), cp::MM_WOM_DONE);
    } else if (m_callBackMode == cmThread && m_thread) {
      m_thread->SetFlushEvent();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (m_thread->FlushEventSet() && !m_thread->Finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      // A handler that was already past its entry writes its buffer; let it
      // finish before the ring is primed again.
      while (m_handlerDepth.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    r = cp::waveOutReset(device);
    if (r > 0) Fail("WaveOutReset", r);
    if (m_deviceCount.load() <= 0) m_resetting = false;
    for (int i = 0; i < 100 && m_resetting.load(); ++i) Delay(10, false);
    r = cp::waveOutRestart(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutRestart", r);
    r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutPause", r);
    m_ringIndex = 0;
    m_deviceCount = 0;
    m_positionBase = 0;
    m_lastDevicePosition = 0;
    m_wrapCount = 0;
    m_wrapValue = 0;
    m_loopStart = 0;
    TMMCustomSoundComponent::ChainReset();
    int32_t written = Prime();
    if (!IsOpen()) return;
    m_queueCount = written;
    if (!(m_state.load() & dsPaused)) {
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
  std::unique_lock<std::recursive_mutex> control(m_control, std::defer_lock);
  if (cp::IsMainThread()) {
    control.lock();
  } else if (!control.try_lock()) {
    return 0;
  }
  if (!IsOpen() || !WaveFormat() || m_closeDeferred.load() || !m_device.load()) return 0;
  int64_t position = static_cast<int64_t>(DevicePosition()) + m_positionBase.load() +
                     static_cast<int64_t>(m_wrapCount.load()) * m_wrapValue.load() - m_loopStart.load();
  return SamplesToTime(WaveFormat(), position, TimeFormat());
}

// --- the callback thread -------------------------------------------------------------

void TMMWaveOut::CreateThread() {
  m_threadFailed = false;
  ReapThread();
  m_ready.Reset();
  m_threadEnded = false;
  try {
    m_thread = new TMMWaveOutThread(this);
  } catch (...) {
    m_thread = nullptr;
    RaiseError(Prefixed("WaveOut", EngineMessage(msgCouldNotCreateThread)));
  }
  m_thread->Resume();
  if (!m_ready.Wait(5000)) RaiseError(Prefixed("WaveOut", EngineMessage(msgCouldNotCreateThread)));
}

// Control lock held. Asks the callback thread to end and waits for it; on the
// thread itself (its failure path) it only asks.
void TMMWaveOut::EndThread() {
  if (!m_thread) return;
  m_thread->SetTerminateEvent();
  if (std::this_thread::get_id() == m_thread->ThreadId()) return;
  if (!m_threadEnded && !m_threadFailed.load()) m_threadEnded = m_ready.Wait(5000);
  // Thread objects are listed by the main thread only.
  if (cp::IsMainThread()) ReapThread();
}

// Main thread, control lock held: frees an ended callback thread. One that
// did not answer within the wait is left to free itself.
void TMMWaveOut::ReapThread() {
  if (!m_thread) return;
  if (std::this_thread::get_id() == m_thread->ThreadId()) return;
  m_thread->SetTerminateEvent();
  if (m_threadEnded || m_threadFailed.load() || m_thread->Finished()) {
    m_thread->WaitFor();
    delete m_thread;
  } else {
    m_thread->SetFreeOnTerminate(true);
  }
  m_thread = nullptr;
  m_threadEnded = false;
}

// Callback thread: an error left the return handler. The device is stopped
// and closed here, and the error goes to the application's handler. A caller
// that is ending this thread holds the control lock; then the caller does
// the closing.
void TMMWaveOut::ThreadFailed(std::exception_ptr error) {
  m_threadFailed = true;
  bool locked = false;
  while (!(locked = m_control.try_lock())) {
    if (m_thread->TerminateEventSet()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (locked) {
    if (IsOpen()) {
      m_closing = true;
      try {
        Stop();
      } catch (...) {
      }
      if (IsOpen()) {
        cp::HWAVEOUT device = m_device.exchange(nullptr);
        if (device) cp::waveOutClose(device);
        m_state = dsClosed;
        m_closing = false;
        if (OnClose && !Destroying()) OnClose(this);
      }
      m_closing = false;
    }
    m_control.unlock();
  }
  cp::HandleException(error);
}
