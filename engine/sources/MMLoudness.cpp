/*
 * Measures a file's integrated loudness and true peak, caches the results in a registry key, and
 * runs the measurements on a background thread. MeasureLoudness plays the file through a private
 * TMMAudioFile chain and feeds every PCM buffer both to libebur128 and to TruePeakMeter.
 * TLoudnessCache holds measurements keyed by path and file stamp and writes each new one to the
 * store through the write queue. TLoudnessAnalyser queues paths, starts its worker on the first
 * Enqueue, answers from the cache when size and modification time still match, and hands each
 * result to the callback unless a Cancel came after the path was taken.
 */
#include "engine/sources/MMLoudness.h"

#include <ebur128.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/sources/MMAudio.h"
#include "platform/LazyLib.h"
#include "platform/Thread.h"

namespace cp = cuewell::platform;

namespace {

// libebur128, opened at the first measurement (platform/LazyLib.h): a
// program that never measures never loads it. Any thread.
struct Ebur128Api {
  decltype(&ebur128_init) init = nullptr;
  decltype(&ebur128_add_frames_short) add_frames_short = nullptr;
  decltype(&ebur128_loudness_global) loudness_global = nullptr;
  decltype(&ebur128_destroy) destroy = nullptr;
  std::string error;  // empty when every function is there
  void Bind(cp::LazyLib& lib) {
    lib.Bind(init, "ebur128_init");
    lib.Bind(add_frames_short, "ebur128_add_frames_short");
    lib.Bind(loudness_global, "ebur128_loudness_global");
    lib.Bind(destroy, "ebur128_destroy");
  }
};

// The library is opened at the first call; a non-empty error means one of the four functions could
// not be bound, and MeasureLoudness refuses to measure.
const Ebur128Api& Ebur128() { return cp::LazyApi<Ebur128Api>("libebur128.so.1"); }

// Bytes per pull while measuring: large enough that the chain's per-buffer
// cost vanishes beside decoding.
constexpr int32_t kMeasureBufferBytes = 1 << 16;

// Stored value: "1;size;mtimeNs;lufs;dbtp;path" (REG_SZ); the value's name is
// a hash of the path, since names are compared without case and paths are
// not. The path inside settles a clash.
std::string ValueName(const std::string& path) {
  // The same path always yields the same 16 hex digits, so storing a path again overwrites its
  // earlier value instead of adding one.
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  char name[20];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return name;
}

std::string Encode(const std::string& path, const TFileStamp& s, const TLoudness& l) {
  char head[128];
  // %.17g writes enough digits that Decode reads back exactly the same doubles; the path goes
  // last, so semicolons inside it need no escaping.
  std::snprintf(head, sizeof head, "1;%lld;%lld;%.17g;%.17g;", static_cast<long long>(s.Size),
                static_cast<long long>(s.ModifiedNs), l.Integrated, l.TruePeak);
  return head + path;
}

bool Decode(const std::string& text, std::string& path, TFileStamp& s, TLoudness& l) {
  long long size = 0, mtime = 0;
  double lufs = 0, peak = 0;
  int used = 0;
  // %n is not counted in the return value and is only written when the final ';' matched, so used
  // stays 0 on a truncated head; everything after it is the path.
  if (std::sscanf(text.c_str(), "1;%lld;%lld;%lf;%lf;%n", &size, &mtime, &lufs, &peak, &used) != 4 || used <= 0)
    return false;
  path = text.substr(static_cast<size_t>(used));
  s = TFileStamp{size, mtime};
  l = TLoudness{lufs, peak};
  return true;
}

// The true peak of 16-bit PCM (full scale 1.0): the largest magnitude of
// the signal four times oversampled, by a 48-tap windowed-sinc interpolator
// in four phases of 12 taps, like the loudness standard's own. libebur128's
// (the same kind of filter, sample by sample) cost three times its loudness
// measurement. Measuring thread only.
class TruePeakMeter {
 public:
  static constexpr int kPhases = 4;
  static constexpr int kTaps = 12;

  // Each of the four phases takes every fourth tap of one 48-tap Hann-windowed sinc centred at
  // 23.5; for p = 0, k = 0 the tap is m = 0 and t = -23.5 / 4 = -5.875 input samples.
  explicit TruePeakMeter(unsigned channels) : m_channels(channels), m_history(channels * (kTaps - 1), 0.0f) {
    constexpr int n = kPhases * kTaps;
    constexpr double pi = 3.14159265358979323846;
    for (int p = 0; p < kPhases; ++p) {
      double sum = 0;
      for (int k = 0; k < kTaps; ++k) {
        const int m = p + kPhases * k;                // prototype tap
        const double t = (m - (n - 1) / 2.0) / kPhases;  // in input samples
        const double sinc = t == 0 ? 1.0 : std::sin(pi * t) / (pi * t);
        const double window = 0.5 - 0.5 * std::cos(2 * pi * (m + 0.5) / n);
        m_taps[p][k] = static_cast<float>(sinc * window);
        sum += sinc * window;
      }
      // Each phase is scaled to sum to 1, so a constant signal comes out of every phase unchanged
      // and a full-scale DC input reads as peak 1.0.
      for (int k = 0; k < kTaps; ++k) m_taps[p][k] = static_cast<float>(m_taps[p][k] / sum);
    }
  }

  void Add(const int16_t* samples, size_t frames) {
    // One channel at a time: its 11 history samples go in front of the new frames, so the first
    // output of this call still sees the end of the previous call.
    m_x.resize(frames + kTaps - 1);
    for (unsigned c = 0; c < m_channels; ++c) {
      float* history = m_history.data() + c * (kTaps - 1);
      std::copy(history, history + kTaps - 1, m_x.begin());
      for (size_t i = 0; i < frames; ++i) m_x[kTaps - 1 + i] = samples[i * m_channels + c] * (1.0f / 32768.0f);
      // The history is saved before filtering; with fewer than 11 new frames its tail still holds
      // older history, which keeps the window continuous.
      std::copy(m_x.end() - (kTaps - 1), m_x.end(), history);
      // Sixteen outputs at a time in registers: loops of fixed length, which
      // the compiler vectorises at the build's optimisation level.
      constexpr size_t kBlock = 16;
      const float* x = m_x.data();
      float most[kBlock] = {};
      size_t i = 0;
      for (; i + kBlock <= frames; i += kBlock) {
        for (int p = 0; p < kPhases; ++p) {
          float acc[kBlock] = {};
          for (int k = 0; k < kTaps; ++k) {
            const float h = m_taps[p][k];
            // Output i + j is the sum over k of h[k] times x[i + j + 11 - k], a convolution over
            // the last 12 input samples.
            const float* xs = x + i + (kTaps - 1 - k);
            for (size_t j = 0; j < kBlock; ++j) acc[j] += h * xs[j];
          }
          for (size_t j = 0; j < kBlock; ++j) most[j] = std::max(most[j], std::fabs(acc[j]));
        }
      }
      // Starting from m_peak carries the largest magnitude across calls and channels; the leftover
      // frames that do not fill a block of sixteen are filtered one by one.
      float peak = m_peak;
      for (const float v : most) peak = std::max(peak, v);
      for (; i < frames; ++i) {
        for (int p = 0; p < kPhases; ++p) {
          float acc = 0;
          for (int k = 0; k < kTaps; ++k) acc += m_taps[p][k] * x[i + kTaps - 1 - k];
          peak = std::max(peak, std::fabs(acc));
        }
      }
      m_peak = peak;
    }
  }

  double Peak() const { return m_peak; }

 private:
  unsigned m_channels;
  float m_taps[kPhases][kTaps] = {};
  std::vector<float> m_history;  // the last kTaps - 1 samples of each channel
  std::vector<float> m_x;  // one channel's samples behind its history
  float m_peak = 0;
};

// Silence (peak 0) gives minus infinity, which NormalizeGainDb treats as no peak limit.
double Db(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

}  // namespace

bool StampFile(const std::string& path, TFileStamp& stamp) {
  struct stat st {};
  // Only regular files get a stamp; a missing file, folder or device yields false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp.Size = st.st_size;
  // The stamp is size plus modification time in nanoseconds; Find matches both exactly, so any
  // rewrite of the file forces a new measurement.
  stamp.ModifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool MeasureLoudness(const std::string& path, TLoudness& out, std::string& error, const std::atomic<bool>* cancel) {
  if (!Ebur128().error.empty()) {
    error = "The loudness meter cannot be used (" + Ebur128().error + "): " + path;
    return false;
  }
  // The measuring chain is this thread's alone: making and linking it never
  // touches the player's components (on the main thread) or their list.
  const TPrivateComponents own;
  std::unique_ptr<TMMAudioFile> file;
  try {
    file = std::make_unique<TMMAudioFile>();
    file->SetFileName(path);
    if (file->IsEmpty()) {
      error = "The file cannot be read: " + path;
      return false;
    }
    file->OpenChain(kMeasureBufferBytes);
    file->StartChain();
  } catch (const std::exception& e) {
    error = std::string(e.what()) + ": " + path;
    return false;
  }
  // The format is read after the chain is started, because only the opened chain tells what its
  // PCM converter delivers.
  const WAVEFORMATEX* f = file->WaveFormat();
  if (!f || f->wFormatTag != WAVE_FORMAT_PCM || (f->wBitsPerSample != 16 && f->wBitsPerSample != 8) ||
      f->nChannels == 0) {
    error = "Its sound cannot be measured: " + path;
    return false;
  }
  const unsigned channels = f->nChannels;
  ebur128_state* st = Ebur128().init(channels, f->nSamplesPerSec, EBUR128_MODE_I);
  if (!st) {
    error = "Its sound cannot be measured: " + path;
    return false;
  }
  TruePeakMeter tp(channels);

  std::vector<uint8_t> buffer(kMeasureBufferBytes);
  std::vector<int16_t> wide;
  bool ok = true;
  try {
    for (bool more = true; more;) {
      // Cancellation is checked before each 64 KiB buffer, so a cancel takes effect within one
      // buffer's decoding.
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        ok = false;
        error = "The measurement was cancelled: " + path;
        break;
      }
      const int32_t n = file->ReadBuffer(buffer.data(), kMeasureBufferBytes, more);
      if (n <= 0) break;
      // Frames are whole sample frames; a trailing partial frame in n is ignored.
      const size_t frames = static_cast<size_t>(n) / f->nBlockAlign;
      const int16_t* samples = reinterpret_cast<const int16_t*>(buffer.data());
      if (f->wBitsPerSample == 8) {
        wide.resize(frames * channels);
        // Unsigned 8-bit samples are centred and widened: 255 becomes 127 << 8 = 32512 and 0
        // becomes -32768.
        for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<int16_t>((buffer[i] - 128) << 8);
        samples = wide.data();
      }
      tp.Add(samples, frames);
      if (Ebur128().add_frames_short(st, samples, frames) != EBUR128_SUCCESS) {
        ok = false;
        error = "Its sound cannot be measured: " + path;
        break;
      }
    }
  } catch (const std::exception& e) {
    ok = false;
    error = std::string(e.what()) + ": " + path;
  }
  if (ok) {
    double lufs = 0;
    Ebur128().loudness_global(st, &lufs);
    // A result that is not finite, as from silence, is stored as minus infinity, which
    // NormalizeGainDb reads as unmeasurable.
    out.Integrated = std::isfinite(lufs) ? lufs : -HUGE_VAL;
    out.TruePeak = Db(tp.Peak());
  }
  // The meter state is released on every path that got past init, including a cancelled or failed
  // read.
  Ebur128().destroy(&st);
  try {
    file->StopChain();
    file->CloseChain();
  } catch (...) {
    // Closing after a measurement has nothing left to lose.
  }
  return ok;
}

double NormalizeGainDb(const TLoudness& l, double targetLufs) {
  if (!std::isfinite(l.Integrated)) return 0.0;
  // The gain lifts the file to the target but is lowered so the true peak ends at the ceiling;
  // with target -23, integrated -18 the gain is -5 dB unless the ceiling minus the peak is
  // smaller.
  double gain = targetLufs - l.Integrated;
  if (std::isfinite(l.TruePeak)) gain = std::min(gain, kNormalizePeakCeiling - l.TruePeak);
  return gain;
}

int32_t NormalizeGainQ14(double gainDb) {
  const double q = 16384.0 * std::pow(10.0, gainDb / 20.0);
  // Q14 linear gain: -6 dB gives 16384 * 0.501 = 8211; the result is limited to 0..16777216, that
  // is at most 1024 times unity.
  return static_cast<int32_t>(std::clamp(std::lround(q), 0L, 16384L * 1024));
}

// ---------------------------------------------------------------------------
// TLoudnessCache

TLoudnessCache::TLoudnessCache(cp::HKEY root, const std::string& key, cp::TRegWriteQueue& queue)
    : m_root(root), m_key(key), m_queue(queue) {}

void TLoudnessCache::Load() {
  std::vector<cp::RegNamedValue> values;
  // The store is read without the lock, so Find and Store on other threads are not held up by
  // registry access.
  const cp::RegStoreState state = cp::RegReadKey(m_root, m_key, values);
  std::map<std::string, Entry> entries;
  for (const cp::RegNamedValue& v : values) {
    if (v.Value.Type != cp::REG_SZ) continue;
    std::string path;
    Entry e;
    if (Decode(std::string(v.Value.Data.begin(), v.Value.Data.end()), path, e.Stamp, e.Loudness))
      entries[path] = e;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // Measurements made while the store was read stay.
  entries.merge(m_entries);
  for (auto& [path, e] : m_entries) entries[path] = e;
  m_entries = std::move(entries);
  // When the store does not take writes, Store keeps results in memory only.
  m_saves = cp::RegStoreTakesWrites(state);
  m_loaded = true;
}

bool TLoudnessCache::Loaded() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_loaded;
}

std::optional<TLoudness> TLoudnessCache::Find(const std::string& path, const TFileStamp& stamp) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_entries.find(path);
  // A path whose stamp differs is treated as unknown.
  if (it == m_entries.end() || !(it->second.Stamp == stamp)) return std::nullopt;
  return it->second.Loudness;
}

void TLoudnessCache::Store(const std::string& path, const TFileStamp& stamp, const TLoudness& loudness) {
  bool saves = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries[path] = Entry{stamp, loudness};
    saves = m_saves;
  }
  // The queued write happens outside the lock; the in-memory entry is already updated whether or
  // not it is saved.
  if (!saves) return;
  const std::string text = Encode(path, stamp, loudness);
  cp::RegNamedValue v{ValueName(path), cp::RegValue{cp::REG_SZ, std::vector<uint8_t>(text.begin(), text.end())}};
  m_queue.Write(cp::RegistryPath(), m_root, m_key, {std::move(v)});
}

// ---------------------------------------------------------------------------
// TLoudnessAnalyser

TLoudnessAnalyser::TLoudnessAnalyser(TLoudnessCache& cache, Callback callback)
    : m_cache(cache), m_callback(std::move(callback)) {}

TLoudnessAnalyser::~TLoudnessAnalyser() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stopping also bumps the generation and raises the cancel flag, so a running measurement ends
    // early and its result is dropped before the thread is joined.
    m_stop = true;
    m_queue.clear();
    ++m_generation;
    m_cancel = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void TLoudnessAnalyser::Enqueue(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only paths still waiting are checked; a path being measured right now can be queued again.
    if (m_stop || std::find(m_queue.begin(), m_queue.end(), path) != m_queue.end()) return;
    m_queue.push_back(path);
    // The worker is started lazily on the first queued path and runs until the destructor stops
    // it.
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  m_wake.notify_all();
}

void TLoudnessAnalyser::Cancel() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.clear();
    ++m_generation;
    m_cancel = true;
  }
  // A result being handed over now is the last one.
  std::lock_guard<std::mutex> deliver(m_deliver);
}

size_t TLoudnessAnalyser::Pending() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // The path in progress counts as pending until its result has been handed over or dropped.
  return m_queue.size() + (m_busy ? 1 : 0);
}

void TLoudnessAnalyser::Run() {
  // Measuring is never urgent: it yields to playing and to the window.
  cp::SetCurrentThreadPriority(cp::kThreadPriorityLowest);
  // The cache is loaded on the worker, so the registry read never blocks the caller of Enqueue.
  if (!m_cache.Loaded()) m_cache.Load();
  for (;;) {
    std::string path;
    uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_busy = false;
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      path = m_queue.front();
      m_queue.pop_front();
      m_busy = true;
      // The generation is captured with the path, and the cancel flag is cleared only for this new
      // measurement; a later Cancel raises it again.
      generation = m_generation;
      m_cancel = false;
    }
    TLoudnessResult r;
    r.Path = path;
    TFileStamp stamp;
    if (!StampFile(path, stamp)) {
      r.Error = "The file cannot be read: " + path;
    } else if (const std::optional<TLoudness> known = m_cache.Find(path, stamp)) {
      r.Ok = r.Cached = true;
      r.Loudness = *known;
    } else if (MeasureLoudness(path, r.Loudness, r.Error, &m_cancel)) {
      r.Ok = true;
      // A file changed while it was measured is measured again next time.
      TFileStamp after;
      if (StampFile(path, after) && after == stamp) m_cache.Store(path, stamp, r.Loudness);
    }
    // The delivery lock is held through the generation check and the callback, which is what
    // Cancel waits on; continue leaves the scope and releases it.
    std::lock_guard<std::mutex> deliver(m_deliver);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (generation != m_generation) continue;
    }
    if (m_callback) m_callback(r);
  }
}
