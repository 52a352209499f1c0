#pragma once
// What a wave-out backend offers the device layer (WaveOut.cpp). A backend
// models a sound card with a small buffer of its own: it accepts data while
// it has room, reports how much of what it accepted is still unheard, and can
// drop the unheard rest. Every call except Open, Close and the static queries
// comes from the device's own thread (for a fast device also from a writer
// that serves it while that thread waits: one caller at a time), without the
// device lock held; no call waits for the device to make room.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WaveOut.h"

namespace cuewell::platform {

class Clock;

class WaveOutBackend {
 public:
  virtual ~WaveOutBackend() = default;
  // Opens the device for format (already checked by the format query).
  // On failure LastError() says what failed.
  virtual MMRESULT Open(const WAVEFORMATEX& format) = 0;
  // Offers bytes (whole frames). Returns the bytes taken (0 when full), or
  // -1 when the device failed for good. Never blocks for long: a device that
  // takes nothing answers 0, and the layer decides when that is a stall.
  virtual long Write(const char* data, long bytes) = 0;
  // Bytes taken but not heard yet; -1 when the device failed for good.
  virtual long Delay() = 0;
  // Discards everything not heard yet. Returns the bytes discarded, measured
  // at the moment of the drop, or -1 when the backend cannot tell; the device
  // plays exactly those bytes again after a pause.
  virtual long Drop() = 0;
  // Takes back up to `bytes` of what was taken but not heard yet, the newest
  // first, without stopping the device: it plays what it keeps, then what is
  // written next. Returns the bytes taken back (whole frames; 0 when nothing
  // can be now), or -1 when the backend cannot take anything back, or cannot
  // be sure that what it gives back is really not played (the layer then
  // drops instead).
  virtual long Rewind(long bytes) {
    (void)bytes;
    return -1;
  }
  // Called once before the backend is destroyed; finishes the output
  // without waiting for the device to play what it holds.
  virtual void Close() = 0;
  // The device layer gave up on the device (it stalled, or a call did not
  // come back): the close that follows must not keep it for another open.
  virtual void Abandon() {}
  // How often the device thread looks after a playing device: it writes as
  // much as fits and hands back what was heard once per period. Zero: the
  // device plays at once (fast), so the thread works whenever data comes.
  virtual std::chrono::microseconds Period() const = 0;
  // Underruns seen since Open: the card ran dry while data was still to come.
  virtual uint64_t Underruns() const { return 0; }
  // What failed, for messages: the device and the system's reason
  // ("file:/tmp/x.wav: No space left on device"). Empty when nothing failed.
  virtual std::string LastError() const { return m_lastError; }

 protected:
  std::string m_lastError;
};

// One device as the backend lists it.
struct WaveOutDeviceInfo {
  std::string name;  // the backend's name for the device
  std::string description;  // readable product name
  bool jack = false;  // the JACK client `name` (in ALSA's list: a server runs)
  bool connect = true;  // JACK: to the system's playback ports
};

// A parsed CUEWELL_WAVEOUT value.
struct WaveOutSelection {
  enum Kind { Alsa, Null, File, Jack, Unknown } kind = Alsa;
  std::string path;  // ALSA device, file, or JACK client name
  bool fast = false;
  bool connect = true;  // JACK: connect to the system's playback ports
};
WaveOutSelection ParseWaveOutSelection(const std::string& selection);

// Backend factories and queries, one set per backend file.
// ALSA's playback devices that open now. The list is probed again when it is
// older than 2 s and refresh is set; else the last list stands (an open
// resolves the number the user picked from the list the user saw).
std::vector<WaveOutDeviceInfo> AlsaListDevices(bool refresh = true);
// MMSYSERR_NODRIVER for a device that cannot be opened, WAVERR_BADFORMAT for
// one that cannot play format; detail says why. Answers are kept per device
// and format (forgotten when the device fails to open); a query that has to
// open the device keeps the handle for the open that follows.
MMRESULT AlsaQueryFormat(const std::string& device, const WAVEFORMATEX& format, std::string& detail);
std::unique_ptr<WaveOutBackend> MakeAlsaBackend(const std::string& device);
// Any thread, returns at once: the keeper thread opens device (and sets it
// up for format, when given) and keeps the handle for the next open, as a
// close would. Nothing happens when the device is open or kept so already.
void AlsaWarmUp(const std::string& device, const WAVEFORMATEX* format);
// Closes the kept handle, if any (a device open in a backend stays open).
void AlsaReleaseKept();

// What the ALSA backend's handle keeper did since the process started (test
// aids and measurements): real opens, opens served by a kept handle,
// handles closed, format queries answered from the cache.
struct AlsaHandleCounts {
  uint64_t opens = 0;
  uint64_t reuses = 0;
  uint64_t releases = 0;
  uint64_t answered = 0;
};
AlsaHandleCounts AlsaHandleStats();
// The device whose handle is kept ("NAME", "NAME (not set up)" for one a
// query opened, "(warming)" while a warm-up is under way), or empty.
std::string AlsaKeptDevice();
// Test aids: the keeper's clock (nullptr: the steady clock; it must outlive
// its use); release the kept handle now when it has been idle long enough by
// that clock; forget every kept handle and cached answer.
void SetAlsaKeeperClock(const Clock* clock);
void AlsaReleaseIdleHandle();
void AlsaForgetHandles();

// Test aids for the simulated devices: failAfter >= 0 fails the device once
// that many bytes were heard; stallAfter >= 0 makes it take nothing more once
// that many bytes were taken (a card that stopped playing).
struct WaveOutTestFaults {
  int64_t failAfter = -1;
  int64_t stallAfter = -1;
  int64_t blockAfter = -1;
};
// The blocking write of the test aid: returns once SetWaveOutBlockAfter was
// set negative.
void WaitWhileWaveOutBlocks();

// The JACK client of that name (jack[:CLIENT][:noconnect]), connected to the
// first two physical playback ports when connect is set.
std::unique_ptr<WaveOutBackend> MakeJackBackend(const std::string& client, bool connect);
// WAVERR_BADFORMAT for a rate the server does not run at, MMSYSERR_NODRIVER
// when no server takes the client; detail says why. Leaves the client open
// for the open that follows.
MMRESULT JackQueryFormat(const std::string& client, bool connect, const WAVEFORMATEX& format, std::string& detail);
// Any thread, returns at once: a thread of its own opens the client for the
// next open, as a close keeps it.
void JackWarmUp(const std::string& client, bool connect);
// Whether a JACK server takes clients now (a client of ours is kept, or a
// probing client opens). Caller's thread, a round trip to the server.
bool JackServerRuns();
// Closes the kept client, if any (one open in a backend stays).
void JackReleaseKept();

// Converts frames of the device's PCM (8 or 16 bits, 1, 2 or 4 channels) to
// interleaved float stereo: s / 32768 (8 bits: (u - 128) / 128), mono on both
// sides, quad's front and back averaged.
void PcmToStereoFloat(const WAVEFORMATEX& format, const char* in, size_t frames, float* out);

// The lock-free ring between the JACK device's writer (the device thread) and
// reader (JACK's process callback): float stereo frames, made whole at
// construction; neither side allocates, locks or waits.
class JackRing {
 public:
  JackRing();
  // Writer: converts up to frames of format into the ring while it holds
  // fewer than limit frames; returns the frames taken.
  size_t Put(const WAVEFORMATEX& format, const char* data, size_t frames, uint64_t limit);
  // Writer: takes back up to frames of the newest not yet claimed by a cycle
  // (never a frame a cycle plays); returns the frames taken back.
  uint64_t TakeBack(uint64_t frames);
  // Either side: frames written and not yet played.
  uint64_t Pending() const;
  // Reader: one cycle's n frames into the two port buffers, silence where
  // the ring holds less.
  void Pull(float* left, float* right, uint32_t n);
  // Writer: whether a cycle found the ring short since the last call.
  bool TakeShort();

 private:
  std::vector<float> m_frames;
  std::atomic<uint64_t> m_write{0};
  std::atomic<uint64_t> m_read{0};
  std::atomic<uint64_t> m_claim{0};
  std::atomic<bool> m_short{false};
};

// The null device paced at real time (fast: as fast as it is fed).
std::unique_ptr<WaveOutBackend> MakeNullBackend(bool fast, WaveOutTestFaults faults);
std::unique_ptr<WaveOutBackend> MakeFileBackend(const std::string& path, bool fast,
                                                WaveOutTestFaults faults);

// The formats every backend offers at most: PCM, 8 or 16 bits, 1, 2 or 4
// channels, 4000..100000 Hz, consistent block align and byte rate.
bool WaveOutFormatInRange(const WAVEFORMATEX& format);

// The clock of the simulated devices: a card buffer of `capacity` bytes that
// plays `byteRate` bytes per second once it has data. Fast: heard at once.
class PacedClock {
 public:
  void Setup(uint32_t byteRate, uint32_t blockAlign, bool fast);
  // Takes up to bytes; returns what fitted.
  long Take(long bytes);
  long Delay();
  // Drops the unheard rest; returns the bytes dropped.
  long Drop();
  // Takes back up to bytes of the unheard rest, the newest first; the clock
  // runs on with what is kept. Returns the bytes taken back.
  long Rewind(long bytes);
  // Bytes the card has room for now.
  long Room();
  // Half the card buffer: the device thread's period.
  std::chrono::microseconds Period() const;
  int64_t Heard();  // total heard since Setup
  // Times the card ran dry and then got more data (not after a drop).
  uint64_t Underruns() const { return m_underruns; }

 private:
  using Clock = std::chrono::steady_clock;
  int64_t HeardAt(Clock::time_point now);
  uint32_t m_byteRate = 0;
  uint32_t m_blockAlign = 1;
  bool m_fast = false;
  long m_capacity = 0;
  int64_t m_taken = 0;  // bytes taken since Setup
  bool m_running = false;
  Clock::time_point m_t0{};
  int64_t m_base = 0;     // m_taken when the clock last started
  bool m_ranDry = false;  // the card played everything it had
  uint64_t m_underruns = 0;
};

}  // namespace cuewell::platform
