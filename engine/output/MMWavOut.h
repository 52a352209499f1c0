#pragma once
// TMMWaveOut: the sink of a processing chain and the engine that drives it.
// It owns one wave-out device, a ring of buffers queued at the device, and
// the loop that hands each returned buffer to Output, refills it through the
// chain and writes it again. The device's buffer returns are the clock of
// the whole engine.
//
// Threads
//   Main thread: properties, Open, Close, Start, Pause, Restart, Reset, Stop,
//   the hidden window (returns in cmWindow mode, the end message). Priming
//   pulls the first buffers on the caller's thread.
//   Device thread (the device layer's): routes notifications; counts returns
//   down. (cmCallback, where the device thread would run the handler, is
//   refused on this platform.)
//   Callback thread (cmThread): the return handler, hence every later pull
//   and every push of played buffers.
//   The end of playback is always finished on the main thread through the
//   end message.
//
// State
//   Everything the threads share about a session (the device state, the
//   stop / close progression, the counters, the position and who runs a
//   control operation) is one record, `Session`, guarded by one mutex that
//   is never held across a device call, a chain pull or a callback. The
//   control operations (Open .. Close) are serialised by an owner in that
//   record: the thread that runs one may enter others (a callback of the
//   priming may close), other threads wait on a condition variable. The
//   buffer ring itself belongs to whoever the session's order hands it to:
//   the priming caller, then the return handler.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMError.h"
#include "engine/output/MMAlloc.h"
#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"

class TMMWaveOut;

constexpr int32_t kMaxWaveOutBuffers = 500;
// The end message of the hidden window.
constexpr uint32_t MM_WAVEOUT_END = 0x8001;

// The callback thread of cmThread mode. Its queue holds the posted returns in
// a fixed ring, so posting from the device thread never allocates.
class TMMWaveOutThread : public TMMDSPThread {
 public:
  explicit TMMWaveOutThread(TMMWaveOut* owner);
  ~TMMWaveOutThread() override;

  // Any thread. False when the queue is full.
  bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // The terminate (auto-reset) event; the owner's waits for the control
  // lock are woken when it is set.
  void SetTerminateEvent();
  bool TerminateEventSet();
  // Drops the returns queued now and waits until the thread has seen that
  // (at once when the thread has ended).
  void Flush();

 protected:
  void Execute() override;

 private:
  struct Msg {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
  };
  static constexpr int kCapacity = 1024;
  TMMWaveOut* m_waveOut;
  std::mutex m_mutex;
  std::condition_variable m_cv;       // wakes the thread
  std::condition_variable m_flushed;  // wakes a Flush
  Msg m_ring[kCapacity];
  int m_head = 0;
  int m_count = 0;
  bool m_terminate = false;
  bool m_flush = false;
  bool m_running = true;
};

class TMMWaveOut : public TMMCustomWaveOutComponent {
 public:
  using TMMNotifyEvent = std::function<void(TMMWaveOut* Sender)>;

  explicit TMMWaveOut(TMMComponent* owner = nullptr);
  ~TMMWaveOut() override;

  // --- properties (main thread) ---------------------------------------------
  int32_t BufferSize() const override { return TMMCustomWaveOutComponent::BufferSize(); }
  void SetBufferSize(int32_t value) override;
  int32_t NumBuffers() const override { return m_numBuffers; }
  void SetNumBuffers(int32_t value) override;
  TMMDeviceId DeviceID() const override { return m_deviceId; }
  void SetDeviceID(TMMDeviceId value) override;
  std::string ProductName() const override { return m_productName; }
  void SetProductName(const std::string&) override {}
  TMMCBMode CallBackMode() const override { return m_callBackMode; }
  void SetCallBackMode(TMMCBMode value) override;
  bool Looping() const { return m_looping; }
  void SetLooping(bool value);
  uint16_t LoopCount() const { return m_loopCount; }
  void SetLoopCount(uint16_t value);
  bool ShowHourGlass() const { return m_showHourGlass; }
  void SetShowHourGlass(bool value) { m_showHourGlass = value; }
  bool Mapped() const { return m_mapped; }
  void SetMapped(bool value) { m_mapped = value; }
  TThreadPriority Priority() const { return m_priority; }
  void SetPriority(TThreadPriority value);
  void SetWaveFormat(const WAVEFORMATEX* value) override;

  // The buffer pool (for diagnostics and tests).
  const TMMAllocator& Allocator() const { return m_allocator; }

  // The device count taken when the component was made.
  int32_t NumDevs() const { return m_numDevs; }
  // The product name of a device, or "" outside -1 .. count - 1.
  static std::string WaveOutDeviceName(int32_t device);
  // The text of a wave-out result code.
  static std::string GetErrorText(uint32_t code);
  // The device can play format (query only).
  bool QueryFormat(int32_t device, const WAVEFORMATEX* format) const;

  // --- device operations -------------------------------------------------------
  // Played position in TimeFormat units; 0 when not open, without a format or
  // while a close is deferred.
  int64_t GetPosition() override;
  void Open() override;
  // Never raises.
  void Close() override;
  // Main thread: Close, and when the close had to wait for the callback
  // thread (it met it inside a buffer), serve this thread's messages until the
  // device's end message has finished it, at most 5 s. A Start that follows
  // then finds the device closed instead of a device still being closed.
  void CloseAndWait();
  void Reset() override;
  void Start() override;
  void Pause() override;
  void Restart() override;
  void Stop() override;
  // OnError, then EMMWaveOutError with message.
  [[noreturn]] void RaiseError(const std::string& message);

  // --- chain -------------------------------------------------------------------
  void ChainOpen() override { Open(); }
  void ChainClose() override { Close(); }
  void ChainStart() override { Start(); }
  void ChainPause() override { Pause(); }
  void ChainRestart() override { Restart(); }
  void ChainStop() override { Stop(); }
  // The device is a sink: played buffers start their journey here.
  void BufferReady(PWaveHdr) override {}
  // Loads one buffer through the chain (header prepared as for the device).
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;

  // --- state ---------------------------------------------------------------------
  enum : uint8_t { dsClosed = 1, dsOpened = 2, dsPlaying = 4, dsPaused = 8 };
  uint8_t DeviceState() const { return Get(&Session::device); }
  bool IsOpen() const { return !(DeviceState() & dsClosed); }
  // How many threads wait for the return handler to leave (the destructor,
  // Reset); for tests that must act while such a wait is on.
  int32_t HandlerWaits() const { return Get(&Session::handlerWaits); }

  // --- callbacks ---------------------------------------------------------------
  TMMNotifyEvent OnOpen, OnStart, OnPause, OnRestart, OnStop, OnClose, OnLooping, OnError;
  TMMBufferEvent OnBufferFilled;

  // The wrap rule of the device's sample counter: updates last, and on a
  // wrap (a fall of at least 65535) wrapValue and wrapCount.
  static void AccountDevicePosition(uint32_t position, uint32_t& last, uint32_t& wrapValue,
                                    int32_t& wrapCount);

  // Shown while a long start primes the device (on / off); the program sets
  // it to its busy cursor.
  static void SetBusyCursorHook(std::function<void(bool)> hook);

 private:
  friend class TMMWaveOutThread;
  class Window;

  static void DeviceCallback(cuewell::platform::HWAVEOUT device, uint32_t msg, uintptr_t instance,
                             uintptr_t param1, uintptr_t param2);
  void HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  void ReturnHandler(PWaveHdr hdr);
  int32_t Load(TMMWaveHdr* hdr);
  // False when stopping (nothing written).
  bool Write(TMMWaveHdr* hdr);
  TMMWaveHdr* BufferAt(int32_t index, bool allocate);
  int32_t Prime();
  // The device position in samples; raises "WaveOutGetPosition:" on failure.
  uint32_t DevicePosition();
  // The same without raising: the result code of the failed query, or 0.
  uint32_t QueryDevicePosition(uint32_t& samples);
  void CheckClosed();
  std::string CallError(const char* call, uint32_t code);
  void Fail(const char* call, uint32_t code) { RaiseError(CallError(call, code)); }
  void FireError() {
    if (OnError) OnError(this);
  }
  // The session record. Fields marked "pump" belong to the thread that owns
  // the ring at the time (see State above) and are only read under the lock
  // by others.
  struct Session {
    uint8_t device = dsClosed;  // dsClosed | dsOpened | dsPlaying | dsPaused
    cuewell::platform::HWAVEOUT handle = nullptr;
    uint64_t id = 0;  // tells posted returns of one open apart
    // The stop / close progression.
    bool moreData = false;       // the chain announced more buffers
    bool stopping = false;       // no more writes
    bool resetting = false;      // the device hands its queue back
    bool closing = false;        // a Close is under way
    bool stopDeferred = false;   // a Stop met a running return handler
    bool closeDeferred = false;  // a Close waits for that Stop
    bool endPosted = false;      // the end message is on its way
    int32_t deviceCount = 0;     // buffers at the device
    int32_t handlerDepth = 0;    // return handlers running
    int32_t handlerWaits = 0;    // threads waiting for them to leave
    // The position.
    int64_t positionBase = 0;
    int64_t loopStart = 0;
    uint32_t lastDevicePosition = 0;
    uint32_t wrapValue = 0;
    int32_t wrapCount = 0;
    // Start and Reset play from position 0.
    void Rewind() {
      positionBase = 0;
      loopStart = 0;
      lastDevicePosition = 0;
      wrapValue = 0;
      wrapCount = 0;
    }
    // The control operations: who runs one, how deep.
    std::thread::id controlOwner;
    int32_t controlDepth = 0;
    // The callback thread.
    bool threadFailed = false;
    bool threadEnded = false;  // its end was seen (ready after terminate)
  };
  template <class T>
  T Get(T Session::*field) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_s.*field;
  }
  template <class T>
  void Set(T Session::*field, T value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_s.*field = value;
  }
  cuewell::platform::HWAVEOUT Device() const { return Get(&Session::handle); }
  // A return posted in this session, which is not stopping.
  bool Current(uint64_t session) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return session == m_s.id && !m_s.stopping;
  }

  // The control operations' ownership, taken by the thread that runs one
  // (again by the same thread, counted) and handed on when it lets go.
  struct ControlGuard {
    explicit ControlGuard(TMMWaveOut* owner) : m_owner(owner) { owner->AcquireControl(); }
    ~ControlGuard() { m_owner->ReleaseControl(); }
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;
    TMMWaveOut* m_owner;
  };
  void AcquireControl();
  // False (and nothing taken) when another thread runs a control operation.
  bool TryAcquireControl();
  void ReleaseControl();
  // The hidden window as a message target (none before the first Open).
  cuewell::platform::MessageTarget* WindowTarget() const;
  void WaitForHandlers();
  void CreateThread();
  void EndThread();
  void ReapThread();
  void ThreadFailed(std::exception_ptr error);

  // properties
  int32_t m_numBuffers = 10;
  TMMDeviceId m_deviceId = 0;
  std::string m_productName;
  TMMCBMode m_callBackMode = cmWindow;
  bool m_looping = false;
  uint16_t m_loopCount = 0;
  bool m_showHourGlass = true;
  bool m_mapped = false;
  TThreadPriority m_priority = tpHigher;
  int32_t m_numDevs = 0;

  // device
  std::unique_ptr<Window> m_window;
  TMMAllocator m_allocator;
  TMMWaveHdr* m_buffers[kMaxWaveOutBuffers] = {};  // pump
  int32_t m_queueCount = 0;                         // pump
  int32_t m_ringIndex = 0;                          // pump
  int32_t m_loopsLeft = 0;                          // pump

  mutable std::mutex m_lock;          // m_s
  std::condition_variable m_changed;  // under m_lock: a handler left, control let go
  Session m_s;

  // cmThread
  TMMWaveOutThread* m_thread = nullptr;
  cuewell::platform::Event m_ready{false, false};
};
