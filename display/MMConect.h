#pragma once
// TMMConnector: the chain component behind the output device that hands the
// sound now being heard to the displays, piece by piece, each piece at the
// moment it plays, and raises OnTrigger after every hand-out cycle.
//
// Data path
//   The thread that delivers played buffers (the output device's callback
//   thread in the player) copies the buffer that starts to play now into one
//   of three slots, stamps its arrival and publishes the slot. The main thread
//   takes the newest published slot at the start of a cycle and hands pieces
//   of it to the displays. The two threads never share a slot, so neither
//   waits for the other while playing: the delivering thread only holds the
//   connector's data lock for its copy (or conversion) and the main thread
//   takes that lock only to build, silence or tear down the slots.
//
// Cycles run on the main thread: from the process-wide pump, a 2 ms tick of
//   the main loop's timer (platform/LoopTimer.h) while a message-driven
//   connector triggers (message trigger), from the owned high-resolution
//   timer (timer trigger), from a posted trigger request, or from Trigger()
//   called there. A cycle allocates nothing, and neither does a pump tick.
//
// Time: stamps and play times are read from the connector's clock (SetClock;
//   the steady clock unless a test sets its own).
//
// Threads
//   Main thread: every property, the display slots, the chain control
//   operations, cycles and OnTrigger. Any thread: BufferReady / BufferLoad /
//   ReceiveBuffer and Trigger. Tick service thread: the pause ticks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "display/MMDisplay.h"
#include "engine/core/MMDSPObj.h"
#include "engine/core/MMError.h"
#include "engine/output/MMTicks.h"
#include "engine/sources/MMACMSup.h"
#include "platform/Clock.h"

CUEWELL_ENGINE_ERROR(EMMConnectorError);

class TMMHiTimer;
class TMMLevel;
class TMMLight;

enum TMMTriggerMethod { tmMessage, tmTimer };
enum TMMTriggerMode { tmNone, tmUpFlank, tmDownFlank };

// The display groups, in the order every cycle visits them.
enum TMMDisplayGroup { dgLevel, dgMeter, dgOscope, dgLight, dgSpectrum, dgSpectrogram };
constexpr int kDisplayGroupCount = 6;
// Slots per group: four spectra, two of everything else.
constexpr int32_t DisplaySlotCount(TMMDisplayGroup group) { return group == dgSpectrum ? 4 : 2; }

// The pump ticks every 2 ms and each of its cycles hands out every piece that
// has come due, so a piece is at most one period (plus the wake-up's jitter)
// late, while the main thread wakes half as often as a 1 ms pace would make it.
constexpr std::chrono::nanoseconds kConnectorPumpPeriod = std::chrono::milliseconds(2);

// Messages of the connectors' main-thread targets. (0xB1F7 stays unused: the
// pump is a timer tick, not a message.)
constexpr uint32_t MM_CONNECTOR_START = 0xB1F5;
constexpr uint32_t MM_CONNECTOR_TRIGGER = 0xB1F6;
// One cycle per received buffer when RealTime is off and the buffer arrived
// on another thread than the main thread.
constexpr uint32_t MM_CONNECTOR_BUFFER = 0xB1F8;

class TMMConnector : public TMMDSPComponent {
 public:
  using TMMTriggerEvent = std::function<void(TMMConnector* Sender)>;

  explicit TMMConnector(TMMComponent* owner = nullptr);
  ~TMMConnector() override;

  // Main thread, after every cycle that ran.
  TMMTriggerEvent OnTrigger;

  // --- properties (main thread) ---------------------------------------------
  bool Enabled() const { return m_enabled.load(); }
  void SetEnabled(bool value);
  bool AutoConvert() const { return m_autoConvert; }
  void SetAutoConvert(bool value) { m_autoConvert = value; }
  bool AutoTrigger() const { return m_autoTrigger.load(); }
  void SetAutoTrigger(bool value);
  bool Synchronize() const { return m_synchronize.load(); }
  void SetSynchronize(bool value) { m_synchronize = value; }
  int32_t Speed() const { return m_speed; }
  // Clamped to 1..5000.
  void SetSpeed(int32_t value);
  TMMTriggerMethod TriggerMethod() const { return m_triggerMethod.load(); }
  void SetTriggerMethod(TMMTriggerMethod value);
  TMMTriggerMode TriggerMode() const { return m_triggerMode; }
  void SetTriggerMode(TMMTriggerMode value) { m_triggerMode = value; }
  int32_t TriggerLevel() const { return m_triggerLevel; }
  void SetTriggerLevel(int32_t value) { m_triggerLevel = value; }
  bool RefreshOnStop() const { return m_refreshOnStop; }
  void SetRefreshOnStop(bool value) { m_refreshOnStop = value; }
  bool RealTime() const { return m_realTime.load(); }
  // Raises EMMConnectorError while the chain is open.
  void SetRealTime(bool value);
  // Process-wide: shared by every connector.
  bool EnterIdle() const;
  void SetEnterIdle(bool value);
  // The clock of the stamps and play times (nullptr: the steady clock). Set
  // it while the connector is not started; the clock must outlive that use.
  void SetClock(const cuewell::platform::Clock* clock);
  const cuewell::platform::Clock& TimeSource() const { return *m_clock.load(); }

  // --- display slots (main thread) -----------------------------------------
  // index is 0-based. A display already in the group's other slot is not
  // taken a second time (the spectrum group checks only the slot itself).
  TMMDisplayClient* Display(TMMDisplayGroup group, int32_t index) const;
  void SetDisplay(TMMDisplayGroup group, int32_t index, TMMDisplayClient* display);
  TMMDisplayClient* Level(int32_t index) const { return Display(dgLevel, index); }
  void SetLevel(int32_t index, TMMDisplayClient* value) { SetDisplay(dgLevel, index, value); }
  TMMDisplayClient* Meter(int32_t index) const { return Display(dgMeter, index); }
  void SetMeter(int32_t index, TMMDisplayClient* value) { SetDisplay(dgMeter, index, value); }
  TMMDisplayClient* Oscope(int32_t index) const { return Display(dgOscope, index); }
  void SetOscope(int32_t index, TMMDisplayClient* value) { SetDisplay(dgOscope, index, value); }
  TMMDisplayClient* Light(int32_t index) const { return Display(dgLight, index); }
  void SetLight(int32_t index, TMMDisplayClient* value) { SetDisplay(dgLight, index, value); }
  TMMDisplayClient* Spectrum(int32_t index) const { return Display(dgSpectrum, index); }
  void SetSpectrum(int32_t index, TMMDisplayClient* value) { SetDisplay(dgSpectrum, index, value); }
  TMMDisplayClient* Spectrogram(int32_t index) const { return Display(dgSpectrogram, index); }
  void SetSpectrogram(int32_t index, TMMDisplayClient* value) { SetDisplay(dgSpectrogram, index, value); }
  // The typed slots of the built display kinds.
  TMMLevel* Level1() const;
  void SetLevel1(TMMLevel* value);
  TMMLevel* Level2() const;
  void SetLevel2(TMMLevel* value);
  TMMLight* Light1() const;
  void SetLight1(TMMLight* value);
  TMMLight* Light2() const;
  void SetLight2(TMMLight* value);

  // --- operations -------------------------------------------------------------
  // Any thread. Requests one cycle (used when AutoTrigger is off, and by the
  // owned timer): on the main thread the cycle runs at once, from another
  // thread it is posted (at most one request outstanding).
  void Trigger();
  // The thread that delivers buffers. Copies (and, for a non-PCM format,
  // converts) the data for the displays.
  void ReceiveBuffer(const void* data, int32_t size);

  // --- chain operations --------------------------------------------------------
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void ChainStart() override;
  void ChainPause() override;
  void ChainRestart() override;
  void ChainStop() override;
  void ChainReset() override;
  // Delivering thread: copies the buffer that starts to play now (or, with
  // Synchronize off, the finished one), then passes the finished header on.
  void BufferReady(PWaveHdr lpWaveHdr) override;
  // Pulling thread: the input fills the header first, then it is copied.
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  // A display that leaves the common owner leaves its slots.
  void Notification(TMMComponent* component, TOperation operation) override;

  // --- state, for displays, the player and tests (main thread) ---------------
  // The data path is built and cycles may run.
  bool Running() const { return m_started.load(); }
  bool Triggering() const { return m_triggering.load(); }
  bool Direct() const { return m_direct; }
  bool Converting() const { return m_converting; }
  // The format the displays are given; none before one is known.
  const WAVEFORMATEX* DisplayFormat() const { return m_displayFormat.get(); }
  // The buffer now being handed out, its valid length and its start stamp
  // (microseconds of TimeSource()). A piece at p plays at
  // ArrivalStamp() + (p - DisplayData()) / average bytes per second.
  const uint8_t* DisplayData() const;
  int32_t DisplayLength() const { return m_length; }
  int64_t ArrivalStamp() const { return m_stamp; }
  bool GroupPending(TMMDisplayGroup group) const { return m_groups[group].pending; }
  int32_t PiecesHandedOut(TMMDisplayGroup group) const { return m_groups[group].count; }

  // --- process-wide state (main thread) ---------------------------------------
  static int32_t ConnectorCount();
  static int32_t MessageDrivenCount();
  static int32_t LargestSpeed();
  static bool IdleHandlerInstalled();
  // Called as a display object goes away: every slot of every connector that
  // refers to it is cleared.
  static void ForgetDisplay(TMMDisplayClient* display);

 private:
  class Target;
  struct Pump;
  struct Group {
    TMMDisplayClient* displays[4] = {};
    TMMComponent* components[4] = {};  // the same objects as components, for removal notices
    bool pending = false;
    int32_t offset[2] = {};  // the spectrogram group keeps one per slot
    int32_t count = 0;
  };
  // One copy of a played buffer.
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
    int64_t stamp = 0;
  };

  friend struct Pump;

  void PrepareDisplays();
  bool BuildDataPath();
  void FreeDataPath();
  void RunCycle(bool allDue = false);
  bool HandOutDue(int64_t now, bool catchUp);
  void TakeNewBuffer();
  void ArmGroups(int64_t stamp);
  enum TPieceResult { prWaiting, prHanded, prBeyond, prGone };
  TPieceResult HandOut(Group& group, TMMDisplayGroup kind, int32_t slotIndex, int32_t& offset, int32_t chunk,
                       int64_t now);
  void ClearPending();
  void SilenceDisplayData();
  void StartPauseTicks();
  void StopPauseTicks();
  void ResetDisplays();
  void PostStart();
  void HandleMessage(uint32_t msg, uintptr_t wParam);
  void HandleStart();
  // Stops triggering (stop, Enabled or AutoTrigger off).
  void EndTriggering();
  void ClearSlotsOf(const void* display);
  bool MayCycle() const;

  // Properties.
  std::atomic<bool> m_enabled{true};
  bool m_autoConvert = true;
  std::atomic<bool> m_autoTrigger{true};
  std::atomic<bool> m_synchronize{true};
  int32_t m_speed = 5000;
  std::atomic<TMMTriggerMethod> m_triggerMethod{tmMessage};
  TMMTriggerMode m_triggerMode = tmNone;
  int32_t m_triggerLevel = 0;
  bool m_refreshOnStop = true;
  std::atomic<bool> m_realTime{true};

  // Main-thread state (the first two are also read by Trigger elsewhere).
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_triggering{false};
  bool m_countedByMessage = false;  // counted in the message-driven count
  bool m_timerRunning = false;      // the owned timer was enabled by a start
  bool m_direct = false;
  bool m_converting = false;
  TMMFormat m_displayFormat;
  uint8_t m_silence = 0;
  Group m_groups[kDisplayGroupCount];
  int m_front = 0;          // the slot the displays read
  int32_t m_length = 0;     // valid bytes of the front slot
  int64_t m_stamp = 0;      // arrival stamp of the front slot

  // The data path. m_dataLock guards the slots other than the front one, the
  // conversion stream and m_back against their construction and teardown.
  std::mutex m_dataLock;
  std::atomic<bool> m_pathReady{false};
  std::atomic<bool> m_paused{false};
  Slot m_slots[3];
  int32_t m_displaySize = 0;  // bytes each slot holds
  int m_back = 1;             // the slot the delivering thread writes next
  // The newest published slot; kFresh marks one the main thread has not taken.
  std::atomic<uint32_t> m_ready{2};
  PMMConversionStream m_stream = nullptr;

  // Pause ticks: the tick thread leaves the stamp here, the next cycle arms.
  TMMTickClient m_pauseTicks = nullptr;
  std::atomic<int64_t> m_pauseStamp{0};

  std::atomic<const cuewell::platform::Clock*> m_clock{&cuewell::platform::SteadyClock()};
  std::unique_ptr<TMMHiTimer> m_timer;
  std::atomic<int32_t> m_requests{0};
  std::unique_ptr<Target> m_target;
};
