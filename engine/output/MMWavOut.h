#pragma once
// TMMWaveOut: the sink of a processing chain and the engine that drives it.
// It owns one wave-out device, a ring of buffers queued at the device, and
// the loop that hands each returned buffer to Output, refills it through the
// chain and writes it again. The device's buffer returns are the clock of
// the whole engine.
//
// Threads (debug and sanitizer builds assert them)
//   Main thread: the destructor, every setter, Open, Start, Pause, Restart,
//   Reset, Stop and Close, and the hidden window (returns in cmWindow mode,
//   the end and failure messages). Priming pulls the first buffers here.
//   Control operations never overlap: one thread runs them.
//   Main thread, or the callback thread inside a return handler (from
//   OnBufferReady, OnBufferFilled, OnLooping): GetPosition.
//   Any thread: State, DeviceState, IsOpen, HandlerWaits, Looping, LoopCount.
//   Device thread (the device layer's): counts returns down and passes them
//   on; never waits. (cmCallback, where the device thread would run the
//   handler, is refused on this platform.)
//   Callback thread (cmThread): the return handler, hence every later pull
//   and every push of played buffers. It never waits for the main thread, so
//   Stop, Reset and Close wait for a running handler (one buffer's work).
//   OnOpen .. OnClose come on the main thread; OnBufferReady, OnBufferFilled
//   and OnLooping on the thread that runs the handler (or primes); OnError
//   on the thread that met the error. On the callback thread none of them
//   may call a control operation: a failure there closes the device through
//   the failure message.
//
// State
//   Everything the threads share about a session (its state, the counters,
//   the position, the loop settings) is one record, `Session`, guarded by
//   one mutex that is never held across a device call, a chain pull or a
//   callback. Its state moves only along the table in MMWavOutImpl.h
//   (checked on every move). The buffer ring belongs to the main thread
//   while it primes or stops, and to the return handler while the device
//   plays; the moves between them pass through the mutex.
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
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"

class TMMWaveOut;

constexpr int32_t kMaxWaveOutBuffers = 500;
// The messages of the hidden window: the end of the data (the device's last
// buffer is back), and a failure on the callback or device thread.
constexpr uint32_t MM_WAVEOUT_END = 0x8001;
constexpr uint32_t MM_WAVEOUT_FAILED = 0x8002;

// Where a session is. The allowed moves are one table (MMWavOutImpl.h).
enum class TWaveOutState : uint8_t {
  Closed,    // no device
  Opening,   // Open under way (main thread)
  Open,      // open and stopped
  Cued,      // open, paused before a start: the start primes and stays paused
  Priming,   // the main thread holds the ring: takes it back, fills it; device paused
  Playing,   // the return handler refills the device
  Paused,    // the device is paused; returns still refill
  Ending,    // the last buffer came back; the end message is on its way
  Failed,    // a handler or the device failed; the failure message is on its way
  Stopping,  // Stop under way (main thread)
  Closing,   // Close under way (main thread)
};
constexpr int kWaveOutStates = 11;

// The callback thread of cmThread mode. Its queue holds the posted returns in
// a fixed ring, so posting from the device thread never allocates. Every
// buffer at the device is in it at most once, and Reset drops what is
// queued, so a full queue is a broken rule, reported as a failure.
class TMMWaveOutThread : public TMMDSPThread {
 public:
  static constexpr int kCapacity = 1024;
  static_assert(kCapacity >= kMaxWaveOutBuffers, "one place per buffer");

  explicit TMMWaveOutThread(TMMWaveOut* owner);
  ~TMMWaveOutThread() override;

  // Any thread. False when the queue is full.
  bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Main thread. Drops the returns queued now (a return taken out already
  // belongs to a generation that is over, and is refused).
  void DropQueued();
  // Main thread. Asks the thread to end; it ends once the queue is empty.
  void End();

 protected:
  void Execute() override;

 private:
  struct Msg {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
  };
  TMMWaveOut* m_waveOut;
  std::mutex m_mutex;
  std::condition_variable m_cv;  // wakes the thread
  Msg m_ring[kCapacity];
  int m_head = 0;
  int m_count = 0;
  bool m_end = false;
};

class TMMWaveOut : public TMMCustomWaveOutComponent {
 public:
  using TMMNotifyEvent = std::function<void(TMMWaveOut* Sender)>;

  explicit TMMWaveOut(TMMComponent* owner = nullptr);
  ~TMMWaveOut() override;

  // --- properties (setters: main thread) -------------------------------------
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
  bool Looping() const { return Get(&Session::looping); }
  void SetLooping(bool value);
  uint16_t LoopCount() const { return Get(&Session::loopCount); }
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

  // --- device operations (main thread) ----------------------------------------
  // Played position in TimeFormat units; 0 when not open, without a format,
  // while a stop or close is under way, or once the device failed. Main
  // thread, or the callback thread inside a return handler.
  int64_t GetPosition() override;
  void Open() override;
  // Returns with the device closed (it waits for a return handler that runs,
  // one buffer's work). Never raises.
  void Close() override;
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

  // --- state (any thread) --------------------------------------------------------
  TWaveOutState State() const { return Get(&Session::state); }
  // The state as the classic flags.
  enum : uint8_t { dsClosed = 1, dsOpened = 2, dsPlaying = 4, dsPaused = 8 };
  uint8_t DeviceState() const;
  bool IsOpen() const { return !(DeviceState() & dsClosed); }
  // How many threads wait for the return handler to leave (Stop, Reset,
  // Close); for tests that must act while such a wait is on.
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
  void ReturnHandler(PWaveHdr hdr, uint64_t generation);
  // Callback or device thread: the session of generation failed with error.
  void SessionFailed(uint64_t generation, std::exception_ptr error);
  int32_t Load(TMMWaveHdr* hdr);
  // False (nothing written) when the session moved on from generation or
  // out of the states that write.
  bool Write(TMMWaveHdr* hdr, uint64_t generation, bool priming);
  TMMWaveHdr* BufferAt(int32_t index, bool allocate);
  // Main thread, state Priming: fills the ring and lets the device play
  // (or stay paused). Nothing: the chain gave nothing; Ended: a callback of
  // the priming stopped or closed the device.
  enum class Primed { Going, Nothing, Ended };
  Primed PrimeAndGo(uint64_t generation, bool paused);
  // Main thread, state Priming: takes every buffer back from the device.
  void TakeRingBack(cuewell::platform::HWAVEOUT device);
  // Main thread, after the device handed everything back: the ring to the pool.
  void ReleaseRing(cuewell::platform::HWAVEOUT device);
  // The device position in samples; raises "WaveOutGetPosition:" on failure.
  uint32_t DevicePosition(cuewell::platform::HWAVEOUT device);
  // The same without raising: the result code of the failed query, or 0.
  uint32_t QueryDevicePosition(cuewell::platform::HWAVEOUT device, uint32_t& samples);
  void CheckClosed();
  std::string CallError(const char* call, uint32_t code);
  void Fail(const char* call, uint32_t code) { RaiseError(CallError(call, code)); }
  void FireError() {
    if (OnError) OnError(this);
  }

  // The session record, under m_lock.
  struct Session {
    TWaveOutState state = TWaveOutState::Closed;
    cuewell::platform::HWAVEOUT handle = nullptr;
    // A new generation with every open, start and reset: posted returns and
    // messages carry it, and those of a generation that is over are dropped.
    uint64_t id = 0;
    bool moreData = false;     // the chain announced more buffers
    int32_t deviceCount = 0;   // buffers at the device
    int32_t handlers = 0;      // return handlers running
    bool writing = false;      // a write to the device is under way
    int32_t handlerWaits = 0;  // threads waiting for them to leave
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
    // Looping: set on the main thread, read by every load.
    bool looping = false;
    uint16_t loopCount = 0;
    int32_t loopsLeft = 0;
    uint32_t loopEpoch = 0;  // a load writes loopsLeft back only within one epoch
  };
  template <class T>
  T Get(T Session::*field) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_s.*field;
  }
  // Under m_lock: moves the session to `to`; a move the table forbids is a
  // bug (asserted in debug builds).
  void MoveTo(TWaveOutState to);
  // The session is still generation `generation` and its handler may refill.
  bool Live(uint64_t generation) const;
  // The hidden window as a message target (none before the first Open).
  cuewell::platform::MessageTarget* WindowTarget() const;
  // Main thread, cmThread: waits until no return handler runs.
  void WaitForHandlers();
  bool OnCallbackThread() const;
  void CreateThread();
  void EndThread();

  // properties
  int32_t m_numBuffers = 10;
  TMMDeviceId m_deviceId = 0;
  std::string m_productName;
  TMMCBMode m_callBackMode = cmWindow;
  bool m_showHourGlass = true;
  bool m_mapped = false;
  TThreadPriority m_priority = tpHigher;
  int32_t m_numDevs = 0;

  // device
  std::unique_ptr<Window> m_window;
  TMMAllocator m_allocator;
  TMMWaveHdr* m_buffers[kMaxWaveOutBuffers] = {};  // the ring
  int32_t m_queueCount = 0;                         // the ring
  int32_t m_ringIndex = 0;                          // the ring

  mutable std::mutex m_lock;          // m_s
  std::condition_variable m_changed;  // under m_lock: a handler left, a write ended
  Session m_s;

  // cmThread: made at Open, ended and freed at Close (main thread).
  TMMWaveOutThread* m_thread = nullptr;
};
