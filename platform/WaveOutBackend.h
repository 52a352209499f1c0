#pragma once
// What a wave-out backend offers the device layer (WaveOut.cpp). A backend
// models a sound card with a small buffer of its own: it accepts data while
// it has room, reports how much of what it accepted is still unheard, and can
// drop the unheard rest. Every call except Open and the static queries comes
// from the device's thread or with the device lock held, never concurrently.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WaveOut.h"

namespace cuewell::platform {

class WaveOutBackend {
 public:
  virtual ~WaveOutBackend() = default;
  // Opens the device for format (already checked by the format query).
  virtual MMRESULT Open(const WAVEFORMATEX& format) = 0;
  // Offers bytes (whole frames). Returns the bytes taken (0 when full), or
  // -1 when the device failed for good.
  virtual long Write(const char* data, long bytes) = 0;
  // Bytes taken but not heard yet; -1 when the device failed for good.
  virtual long Delay() = 0;
  // Discards everything not heard yet. Returns the bytes discarded, measured
  // at the moment of the drop, or -1 when the backend cannot tell; the device
  // plays exactly those bytes again after a pause.
  virtual long Drop() = 0;
  // Called once before the backend is destroyed; finishes the output.
  virtual void Close() = 0;
  // Waits (lock held on entry and exit) until the backend may take data or
  // hear more, at most maxWait; wakes early on cv.
  virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::chrono::microseconds maxWait, bool wantRoom);
};

// One device as the backend lists it.
struct WaveOutDeviceInfo {
  std::string name;  // the backend's name for the device
  std::string description;  // readable product name
};

// A parsed CUEWELL_WAVEOUT value.
struct WaveOutSelection {
  enum Kind { Alsa, Null, File, Unknown } kind = Alsa;
  std::string path;
  bool fast = false;
};
WaveOutSelection ParseWaveOutSelection(const std::string& selection);

// Backend factories and queries, one set per backend file.
std::vector<WaveOutDeviceInfo> AlsaListDevices();
bool AlsaQueryFormat(const std::string& device, const WAVEFORMATEX& format);
std::unique_ptr<WaveOutBackend> MakeAlsaBackend(const std::string& device);

// The null device paced at real time (fast: as fast as it is fed). failAfter
// >= 0: the device fails once that many bytes were heard.
std::unique_ptr<WaveOutBackend> MakeNullBackend(bool fast, int64_t failAfter);
std::unique_ptr<WaveOutBackend> MakeFileBackend(const std::string& path, bool fast,
                                                int64_t failAfter);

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
  // Time until half the card buffer is free again (0 when it is now).
  std::chrono::microseconds TimeToRoom();
  int64_t Heard();  // total heard since Setup

 private:
  using Clock = std::chrono::steady_clock;
  int64_t HeardAt(Clock::time_point now);
  uint32_t byteRate_ = 0;
  uint32_t blockAlign_ = 1;
  bool fast_ = false;
  long capacity_ = 0;
  int64_t taken_ = 0;    // bytes taken since Setup
  bool running_ = false;
  Clock::time_point t0_{};
  int64_t base_ = 0;     // taken_ when the clock last started
};

}  // namespace cuewell::platform
