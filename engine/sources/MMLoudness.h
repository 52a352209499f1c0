#pragma once
// Loudness normalisation (EBU R128): measuring a cart's integrated loudness
// and true peak (libebur128), the measurements kept in the settings store,
// a background analyser, and the gain rule.
//
// The gain goes through the cart's own audio file component
// (TMMCustomAudioFile::SetNormalizeGain), so the chain stays as it is; with
// normalisation off nothing is applied and the output is today's, bit for bit.
//
// Threads
//   MeasureLoudness runs on any thread (the analyser's). TLoudnessCache is
//   safe from any thread: one mutex guards its map and is never held across
//   the store (reads at its Load, writes through the settings writer
//   thread's queue). TLoudnessAnalyser owns one worker thread; its Enqueue,
//   Cancel and Pending run on any thread, its callback on the worker.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/RegWriteQueue.h"
#include "platform/Registry.h"

// The measurements, beside the player's own values and never in place of
// them (HKEY_CURRENT_USER): a subkey of the player's key with one value per
// measured file. The player keeps its on / off and target choice in its own
// key (player/PlayerLoudness.h).
inline constexpr const char* kLoudnessCacheKey = "Quillworks\\Cartola\\Loudness";
// The targets the player offers (LUFS).
inline constexpr int kNormalizeTargets[] = {-23, -18, -16};
inline constexpr int kDefaultNormalizeTarget = -23;
// The true peak a normalised cart keeps below (dBTP).
inline constexpr double kNormalizePeakCeiling = -1.0;

struct TLoudness {
  double Integrated = 0;  // LUFS; -HUGE_VAL for digital silence
  double TruePeak = 0;    // dBTP; -HUGE_VAL for digital silence
};

// The file as measured: its size and modification time.
struct TFileStamp {
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  bool operator==(const TFileStamp&) const = default;
};
// False when the file cannot be stat'ed. Any thread (it may block on a share
// that does not answer: not for the main thread).
bool StampFile(const std::string& path, TFileStamp& stamp);

// Decodes the whole file (any format a cart plays, through an audio file
// component) and measures it. False with a reason naming the file when it
// cannot be played, or when cancel became true. Any thread.
bool MeasureLoudness(const std::string& path, TLoudness& out, std::string& error,
                     const std::atomic<bool>* cancel = nullptr);

// The gain (dB) that takes a cart of this loudness to target, capped so that
// its true peak stays at or below kNormalizePeakCeiling. Silence gets 0.
double NormalizeGainDb(const TLoudness& loudness, double targetLufs);
// The same as the audio file component's factor (16384 = unity).
int32_t NormalizeGainQ14(double gainDb);

// Measurements by path, valid while the file's stamp is the one measured.
class TLoudnessCache {
 public:
  explicit TLoudnessCache(cuewell::platform::HKEY root = cuewell::platform::HKEY_CURRENT_USER,
                          const std::string& key = kLoudnessCacheKey,
                          cuewell::platform::TRegWriteQueue& queue = cuewell::platform::RegWriteQueue());
  // Reads the stored measurements (one transaction). Any thread but the main
  // one, which must not wait for the store: the analyser calls it first.
  void Load();
  bool Loaded() const;
  std::optional<TLoudness> Find(const std::string& path, const TFileStamp& stamp) const;
  // Remembers and queues the measurement for the store.
  void Store(const std::string& path, const TFileStamp& stamp, const TLoudness& loudness);

 private:
  struct Entry {
    TFileStamp Stamp;
    TLoudness Loudness;
  };
  cuewell::platform::HKEY m_root;
  std::string m_key;
  cuewell::platform::TRegWriteQueue& m_queue;
  mutable std::mutex m_lock;
  std::map<std::string, Entry> m_entries;  // by path
  bool m_loaded = false;
  bool m_saves = false;
};

struct TLoudnessResult {
  std::string Path;
  bool Ok = false;
  bool Cached = false;  // taken from the store, not measured now
  TLoudness Loudness;
  std::string Error;  // names the file
};

// Measures queued files one after another on a thread of its own, the
// cache answering first. Each result goes to the callback, on the worker
// thread (the player posts it to its main thread; the callback must not call
// the analyser). Cancel drops the queue and stops the measurement under way
// (a bank change); once it returns, nothing cancelled reaches the callback.
class TLoudnessAnalyser {
 public:
  using Callback = std::function<void(const TLoudnessResult&)>;
  TLoudnessAnalyser(TLoudnessCache& cache, Callback callback);
  // Cancels and waits for the worker (at most one buffer's decoding).
  ~TLoudnessAnalyser();
  TLoudnessAnalyser(const TLoudnessAnalyser&) = delete;
  TLoudnessAnalyser& operator=(const TLoudnessAnalyser&) = delete;

  // A path already waiting is not queued twice.
  void Enqueue(const std::string& path);
  void Cancel();
  // Files waiting or being measured (a progress display's count).
  size_t Pending() const;

 private:
  void Run();

  TLoudnessCache& m_cache;
  Callback m_callback;
  mutable std::mutex m_lock;
  std::mutex m_deliver;  // held while a result is handed over; Cancel waits for it
  std::condition_variable m_wake;
  std::deque<std::string> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  uint64_t m_generation = 0;  // counts Cancel calls
  std::atomic<bool> m_cancel{false};
  std::thread m_thread;
};
