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
//   end message. The component lock guards only counters and flags and is
//   never held while the chain is pulled; a second lock serialises the
//   control operations (Open .. Close) between the main thread, any other
//   caller and the callback thread's failure path.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  uint8_t DeviceState() const { return m_state.load(); }
  bool IsOpen() const { return !(m_state.load() & dsClosed); }
  // How many threads wait for the return handler to leave (the destructor,
  // Reset); for tests that must act while such a wait is on.
  int32_t HandlerWaits() const { return m_handlerWaits.load(); }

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
  // The control lock with a wake-up on release (ThreadFailed waits for it).
  struct ControlGuard {
    explicit ControlGuard(TMMWaveOut* owner) : m_owner(owner) { owner->m_control.lock(); }
    ~ControlGuard() { m_owner->ReleaseControl(); }
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;
    TMMWaveOut* m_owner;
  };
  void ReleaseControl();
  // The hidden window as a message target (none before the first Open).
  cuewell::platform::MessageTarget* WindowTarget() const;
  void WaitForHandlers();
  void CreateThread();
  void EndThread();
  void ReapThread();
  void ThreadFailed(std::exception_ptr error);
  bool StoppingOrResetting() const { return m_stopping.load() || m_resetting.load(); }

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
  std::atomic<cuewell::platform::HWAVEOUT> m_device{nullptr};
  std::atomic<uint8_t> m_state{dsClosed};
  std::atomic<uint64_t> m_session{0};  // tells posted returns of one open apart
  std::unique_ptr<Window> m_window;
  TMMAllocator m_allocator;
  TMMWaveHdr* m_buffers[kMaxWaveOutBuffers] = {};
  int32_t m_queueCount = 0;
  int32_t m_ringIndex = 0;
  std::atomic<int32_t> m_deviceCount{0};
  std::atomic<int32_t> m_handlerDepth{0};
  std::atomic<int32_t> m_handlerWaits{0};

  std::atomic<bool> m_moreData{false}, m_stopping{false}, m_resetting{false}, m_closing{false},
      m_stopDeferred{false}, m_closeDeferred{false}, m_endPosted{false};

  std::atomic<int64_t> m_positionBase{0}, m_loopStart{0};
  uint32_t m_lastDevicePosition = 0;
  std::atomic<uint32_t> m_wrapValue{0};
  std::atomic<int32_t> m_wrapCount{0};
  int32_t m_loopsLeft = 0;

  std::mutex m_lock;                  // counters and flags
  std::condition_variable m_changed;  // under m_lock: a handler left, control let go
  std::recursive_mutex m_control;     // the control operations

  // cmThread
  TMMWaveOutThread* m_thread = nullptr;
  cuewell::platform::Event m_ready{false, false};
  std::atomic<bool> m_threadFailed{false};
  bool m_threadEnded = false;  // its end was seen (ready after terminate)
};
