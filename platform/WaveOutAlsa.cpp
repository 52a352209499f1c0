// The ALSA device. The wave mapper is ALSA's "default" device (PipeWire and
// PulseAudio are reached through it); the numbered devices are the playback
// devices ALSA's name hints list that can be opened (or are busy) now, and
// the sound servers' PCMs "pipewire" and "pulse" where they are defined and
// open.
//
// Opening a PCM is the slow part of a play (a JACK or PipeWire client is
// set up: tens of milliseconds), so the backend keeps one handle between a
// close and the next open (the keeper below): a close drops the queued sound
// at once, as closing did, and leaves the handle prepared; the next open of
// the same device and format takes it as it is. A different device or
// format, a device error, or kKeepIdle without an open releases it. Format
// queries are answered from a cache, and the one that has to open a device
// leaves that handle to the open that follows. The player can have its
// device opened ahead of the first play (AlsaWarmUp).
//
// Threads: Open runs on the caller of waveOutOpen, Close on the caller of
// waveOutClose (or the device thread after a call that blocked), the other
// backend calls on the device thread. The keeper's thread opens warm-ups and
// releases idle handles; it sleeps without a timeout while nothing is kept.
// g_keeper.mutex guards the kept handle, the query cache and the counters;
// no ALSA call that may wait on a server (open, close) runs under it.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

using Steady = std::chrono::steady_clock;

// What the backend asks the device for: a card buffer of about 100 ms in
// periods of about 20 ms. The device's own offer near that is taken.
constexpr unsigned int kWantBufferUs = 100000;
constexpr unsigned int kWantPeriodUs = 20000;
// A kept handle unused for this long is closed, so that the device is free
// for other programs while the player rests.
constexpr auto kKeepIdle = std::chrono::seconds(5);
// The longest an open waits for a warm-up of the same device under way.
constexpr auto kWarmWait = std::chrono::seconds(3);

// ALSA prints its own complaints to stderr; a machine without sound cards
// would fill the terminal with them. Failures reach callers as result codes.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void InitAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsa); });
}

snd_pcm_format_t AlsaFormat(const WAVEFORMATEX& f) {
  return f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

const char* FormatText(const WAVEFORMATEX& f) {
  return f.wBitsPerSample == 8 ? "8-bit unsigned samples" : "16-bit signed little-endian samples";
}

std::string Readable(const char* desc, const std::string& name) {
  if (!desc || !*desc) return name;
  std::string s(desc);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string Prefix(const std::string& device) { return "ALSA device " + device + ": "; }

// The parts of a format that decide how a PCM is set up.
using FormatKey = std::tuple<uint16_t, uint16_t, uint32_t, uint16_t>;
FormatKey KeyOf(const WAVEFORMATEX& f) {
  // Copied out first: the record is packed, its fields may be misaligned
  // for the references the tuple takes.
  const uint16_t tag = f.wFormatTag, channels = f.nChannels, bits = f.wBitsPerSample;
  const uint32_t rate = f.nSamplesPerSec;
  return {tag, channels, rate, bits};
}

// The sizes the device granted, and whether a rewind takes sound back.
struct Granted {
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
  unsigned int periodUs = kWantPeriodUs;
  bool takesBack = false;
};

// Whether snd_pcm_rewind really takes sound back from this PCM. ALSA moves
// its own pointer back on any PCM; the sound is taken back only where the
// device fetches from the ring buffer as it plays: a card (the kernel's DMA
// reads the ring, and ALSA's own plug-ins over a card, plug, dmix, softvol,
// pass a rewind down or refuse it), and the JACK plug-in, whose process
// callback reads the ring once per JACK cycle. An I/O plug-in that takes
// its data in its transfer callback (PulseAudio's, the tests' paced PCM,
// most plug-ins from outside ALSA) has it already: a rewind would only make
// ALSA forget sound that still plays, and a fade written behind it would
// follow the whole queue. So a chain that ends in a card (its info names
// one) is trusted, one that ends in another I/O plug-in only when ALSA's
// description of it names the JACK plug-in; any other drops at a reset.
// Caller's thread, after the set-up (the description includes it).
bool RewindTakesBack(snd_pcm_t* pcm) {
  snd_pcm_info_t* info;
  snd_pcm_info_alloca(&info);
  if (snd_pcm_info(pcm, info) >= 0 && snd_pcm_info_get_card(info) >= 0) return true;
  snd_output_t* out = nullptr;
  if (snd_output_buffer_open(&out) < 0) return false;
  bool jack = false;
  if (snd_pcm_dump(pcm, out) >= 0) {
    char* text = nullptr;
    const size_t size = snd_output_buffer_string(out, &text);
    jack = text && std::string_view(text, size).find("ALSA <-> JACK PCM I/O Plugin") != std::string_view::npos;
  }
  snd_output_close(out);
  return jack;
}

// Caller's thread, a PCM nobody else uses: sets it up for format and
// prepares it. The buffer and period sizes are the device's offer nearest to
// kWantBufferUs / kWantPeriodUs; when the device refuses that combination
// (a period that does not divide the buffer, for example), the sizes are
// asked in another order, then in whole periods, then left to ALSA's own
// choice from the device's constraints. A refusal names the parameter.
MMRESULT Configure(snd_pcm_t* pcm, const WAVEFORMATEX& format, Granted& granted, std::string& why) {
  snd_pcm_hw_params_t* base;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&base);
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, base);
  if (err < 0) {
    why = std::string("it offers no configuration: ") + snd_strerror(err);
    return MMSYSERR_NODRIVER;
  }
  if (snd_pcm_hw_params_set_access(pcm, base, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    why = "it offers no interleaved access";
    return WAVERR_BADFORMAT;
  }
  if (snd_pcm_hw_params_set_format(pcm, base, AlsaFormat(format)) < 0) {
    why = std::string("it does not take ") + FormatText(format);
    return WAVERR_BADFORMAT;
  }
  if (snd_pcm_hw_params_set_channels(pcm, base, format.nChannels) < 0) {
    why = "it does not take " + std::to_string(format.nChannels) + " channels";
    return WAVERR_BADFORMAT;
  }
  if (snd_pcm_hw_params_set_rate(pcm, base, format.nSamplesPerSec, 0) < 0) {
    why = "it does not take the rate " + std::to_string(format.nSamplesPerSec) + " Hz";
    return WAVERR_BADFORMAT;
  }
  const snd_pcm_uframes_t wantPeriod =
      std::max<snd_pcm_uframes_t>(static_cast<uint64_t>(format.nSamplesPerSec) * kWantPeriodUs / 1000000, 1);
  auto attempt = [&](int way) -> int {
    snd_pcm_hw_params_copy(hw, base);
    unsigned int bufferUs = kWantBufferUs;
    unsigned int periodUs = kWantPeriodUs;
    snd_pcm_uframes_t period = wantPeriod;
    unsigned int periods = kWantBufferUs / kWantPeriodUs;
    int r = 0;
    switch (way) {
      case 0:  // the period first, then the buffer in what the period allows
        r = snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr);
        if (r >= 0) r = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr);
        break;
      case 1:  // the buffer first
        r = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr);
        if (r >= 0) r = snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr);
        break;
      case 2:  // a whole number of periods of the device's own step
        r = snd_pcm_hw_params_set_periods_integer(pcm, hw);
        if (r >= 0) r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
        if (r >= 0) r = snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, nullptr);
        break;
      default:  // whatever ALSA picks from the device's constraints
        break;
    }
    return r < 0 ? r : snd_pcm_hw_params(pcm, hw);
  };
  err = 0;
  for (int way = 0; way < 4; ++way) {
    err = attempt(way);
    if (err >= 0 || err != -EINVAL) break;
  }
  if (err < 0) {
    snd_pcm_uframes_t pmin = 0, pmax = 0, bmin = 0, bmax = 0;
    snd_pcm_hw_params_get_period_size_min(base, &pmin, nullptr);
    snd_pcm_hw_params_get_period_size_max(base, &pmax, nullptr);
    snd_pcm_hw_params_get_buffer_size_min(base, &bmin);
    snd_pcm_hw_params_get_buffer_size_max(base, &bmax);
    why = "no buffer and period sizes fit (periods of " + std::to_string(pmin) + ".." + std::to_string(pmax) +
          " frames, buffers of " + std::to_string(bmin) + ".." + std::to_string(bmax) + " frames offered): " +
          snd_strerror(err);
    return err == -EINVAL ? MMSYSERR_NOTSUPPORTED : MMSYSERR_NODRIVER;
  }
  granted = Granted{};
  snd_pcm_hw_params_get_period_size(hw, &granted.period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &granted.buffer);
  unsigned int periodUs = 0;
  if (snd_pcm_hw_params_get_period_time(hw, &periodUs, nullptr) >= 0 && periodUs > 0) granted.periodUs = periodUs;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) >= 0) {
    // Start with the first frame: the device layer writes as much as fits
    // at once, and a short sound must not wait for a full period.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
    snd_pcm_sw_params_set_avail_min(pcm, sw, std::max<snd_pcm_uframes_t>(granted.period, 1));
    snd_pcm_sw_params(pcm, sw);
  }
  if ((err = snd_pcm_prepare(pcm)) < 0) {
    why = std::string("it cannot be prepared: ") + snd_strerror(err);
    return MMSYSERR_NODRIVER;
  }
  granted.takesBack = RewindTakesBack(pcm);
  return MMSYSERR_NOERROR;
}

// One period of silence in a format's samples (made at the open, so that a
// stop allocates nothing).
struct Silence {
  std::vector<uint8_t> bytes;
  snd_pcm_uframes_t frames = 0;
  void Make(const Granted& granted, const WAVEFORMATEX& format) {
    frames = std::clamp<snd_pcm_uframes_t>(granted.period, 1, 1 << 16);
    bytes.resize(frames * std::max<uint32_t>(format.nBlockAlign, 1));
    snd_pcm_format_set_silence(AlsaFormat(format), bytes.data(),
                               static_cast<unsigned int>(frames * std::max<uint16_t>(format.nChannels, 1)));
  }
};

// The thread that owns pcm: stops it at once and leaves it silent. A PCM
// that is not running is silent on a card, but the JACK plug-in sends its
// ports' last period again and again until it runs (a buzz while a stopped
// handle waits): one period of silence is written and left to run out, so
// that the last thing the ports held is silence. A prepared, silent handle
// is left behind (false when it cannot be prepared any more).
bool Hush(snd_pcm_t* pcm, const Silence& silence) {
  snd_pcm_drop(pcm);
  if (snd_pcm_prepare(pcm) < 0) return false;
  snd_pcm_writei(pcm, silence.bytes.data(), silence.frames);
  return true;
}

// Makes a hushed handle ready for data again: drops its silence (or
// whatever state it ran into) and prepares it.
bool Ready(snd_pcm_t* pcm) {
  snd_pcm_drop(pcm);
  return snd_pcm_prepare(pcm) >= 0;
}

// --- the keeper -------------------------------------------------------------

struct Keeper {
  std::mutex mutex;
  std::condition_variable changed;  // the keeper thread's wake-up, warm-ups ending
  // The kept handle (at most one), what it is set up for and since when.
  std::string keptDevice;
  snd_pcm_t* kept = nullptr;
  bool keptConfigured = false;
  FormatKey keptFormat{};
  Granted keptGranted;
  Steady::time_point keptSince{};
  // Devices open in a backend now (names; a device is open at most once).
  std::map<std::string, int> inUse;
  // A warm-up waiting for the keeper thread, and the one under way.
  bool warmPending = false;
  std::string warmDevice;
  bool warmHasFormat = false;
  WAVEFORMATEX warmFormat{};
  std::string warming;
  // Format query answers per device and format.
  std::map<std::pair<std::string, FormatKey>, MMRESULT> answers;
  const Clock* clock = nullptr;  // null: the steady clock
  Steady::duration idleLimit = kKeepIdle;
  bool threadStarted = false;
  AlsaHandleCounts counts;

  Steady::time_point Now() const { return clock ? clock->Now() : Steady::now(); }

  // Lock held: takes the kept handle out; the caller closes it.
  snd_pcm_t* Detach() {
    snd_pcm_t* pcm = kept;
    kept = nullptr;
    keptDevice.clear();
    keptConfigured = false;
    if (pcm) ++counts.releases;
    return pcm;
  }

  // Lock held: starts the keeper thread once.
  void EnsureThread() {
    if (threadStarted) return;
    threadStarted = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run();
  void WarmUp(std::unique_lock<std::mutex>& lock);
};

// Never destroyed: the keeper thread lives as long as the process. A handle
// still kept at exit goes with the process (the kernel frees the card, a JACK
// server drops the client); the player lets it go earlier through
// waveOutReleaseKept, as its output component goes away.
Keeper& K() {
  static Keeper* keeper = new Keeper;
  return *keeper;
}

void CloseOutside(std::unique_lock<std::mutex>& lock, snd_pcm_t* pcm) {
  if (!pcm) return;
  lock.unlock();
  snd_pcm_close(pcm);
  lock.lock();
}

// Keeper thread: warm-ups, and the release of a handle kept too long. With
// nothing kept and nothing asked it waits without a timeout.
void Keeper::Run() {
  pthread_setname_np(pthread_self(), "cuewell-alsa");
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (warmPending) {
      WarmUp(lock);
      continue;
    }
    if (kept) {
      const auto until = keptSince + idleLimit;
      const auto now = Now();
      if (now >= until) {
        CloseOutside(lock, Detach());
        continue;
      }
      changed.wait_for(lock, until - now);
    } else {
      changed.wait(lock);
    }
  }
}

// Keeper thread, lock held: opens (and, given a format, sets up) the device
// asked for, and keeps it unless the player opened a device meanwhile. A
// handle kept for the device and not set up yet (a query's) is set up.
void Keeper::WarmUp(std::unique_lock<std::mutex>& lock) {
  warmPending = false;
  const std::string device = warmDevice;
  const bool hasFormat = warmHasFormat;
  const WAVEFORMATEX format = warmFormat;
  if (inUse.count(device)) return;
  snd_pcm_t* pcm = nullptr;
  if (kept && keptDevice == device) {
    if (!hasFormat || (keptConfigured && keptFormat == KeyOf(format))) {
      keptSince = Now();
      return;
    }
    if (!keptConfigured) {
      pcm = kept;
      kept = nullptr;
      keptDevice.clear();
    }
  }
  // Another device's handle, or one set up for another format, goes first:
  // two names may share one card.
  if (kept) CloseOutside(lock, Detach());
  warming = device;
  lock.unlock();
  bool opened = false;
  if (!pcm) {
    opened = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0;
    if (!opened) pcm = nullptr;
  }
  Granted granted;
  bool configured = false;
  if (pcm && hasFormat) {
    std::string why;
    configured = Configure(pcm, format, granted, why) == MMSYSERR_NOERROR;
    if (!configured) {
      // A device that cannot be set up is left to the open to report.
      snd_pcm_close(pcm);
      pcm = nullptr;
    }
  }
  lock.lock();
  warming.clear();
  changed.notify_all();
  if (opened) ++counts.opens;
  if (!pcm) return;
  if (!inUse.empty() || kept) {
    ++counts.releases;
    CloseOutside(lock, pcm);
    return;
  }
  kept = pcm;
  keptDevice = device;
  keptConfigured = configured;
  keptFormat = hasFormat ? KeyOf(format) : FormatKey{};
  keptGranted = granted;
  keptSince = Now();
}

// Caller's thread: a handle for device that suits format, set up already
// (configured) or still to be set up; a fresh one when none is kept. The
// device counts as in use until Give. Null with err set when the open failed.
snd_pcm_t* TakeHandle(const std::string& device, const WAVEFORMATEX& format, bool& configured, Granted& granted,
                      int& err) {
  Keeper& k = K();
  std::unique_lock<std::mutex> lock(k.mutex);
  // A warm-up of this device under way is waited for: a second open of a
  // card would find it busy, and its handle is the one to take.
  k.changed.wait_for(lock, kWarmWait, [&] { return k.warming != device; });
  if (k.warmPending && k.warmDevice == device) k.warmPending = false;
  ++k.inUse[device];
  err = 0;
  if (k.kept) {
    const bool suits =
        k.keptDevice == device && (!k.keptConfigured || k.keptFormat == KeyOf(format));
    if (suits) {
      snd_pcm_t* pcm = k.kept;
      configured = k.keptConfigured;
      granted = k.keptGranted;
      k.kept = nullptr;
      k.keptDevice.clear();
      ++k.counts.reuses;
      return pcm;
    }
    CloseOutside(lock, k.Detach());
  }
  lock.unlock();
  snd_pcm_t* pcm = nullptr;
  err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  lock.lock();
  configured = false;
  if (err < 0) {
    if (--k.inUse[device] <= 0) k.inUse.erase(device);
    // What was known about a device that does not open may be old.
    for (auto it = k.answers.begin(); it != k.answers.end();) {
      it = it->first.first == device ? k.answers.erase(it) : std::next(it);
    }
    return nullptr;
  }
  ++k.counts.opens;
  return pcm;
}

// The closing thread: hands the handle back. A healthy one (hushed: silent)
// is kept, set up for format; a failed one is closed.
void GiveHandle(const std::string& device, snd_pcm_t* pcm, bool healthy, const WAVEFORMATEX& format,
                const Granted& granted) {
  Keeper& k = K();
  std::unique_lock<std::mutex> lock(k.mutex);
  if (--k.inUse[device] <= 0) k.inUse.erase(device);
  if (!pcm) return;
  if (!healthy) {
    ++k.counts.releases;
    CloseOutside(lock, pcm);
    return;
  }
  if (k.kept) CloseOutside(lock, k.Detach());
  k.kept = pcm;
  k.keptDevice = device;
  k.keptConfigured = true;
  k.keptFormat = KeyOf(format);
  k.keptGranted = granted;
  k.keptSince = k.Now();
  k.EnsureThread();
  k.changed.notify_all();
}

class AlsaBackend : public WaveOutBackend {
 public:
  explicit AlsaBackend(std::string device) : m_device(std::move(device)) {}
  ~AlsaBackend() override { Shut(); }

  MMRESULT Open(const WAVEFORMATEX& format) override {
    InitAlsa();
    m_format = format;
    m_blockAlign = std::max<uint32_t>(format.nBlockAlign, 1);
    bool configured = false;
    int err = 0;
    m_pcm = TakeHandle(m_device, format, configured, m_granted, err);
    if (!m_pcm) {
      m_lastError = Describe(err);
      return err == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
    }
    if (configured && !Ready(m_pcm)) {
      // The kept handle went bad while it waited (a server that left): a
      // fresh one is opened.
      m_healthy = false;
      Shut();
      m_healthy = true;
      m_pcm = TakeHandle(m_device, format, configured, m_granted, err);
      if (!m_pcm) {
        m_lastError = Describe(err);
        return err == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
      }
    }
    if (!configured) {
      std::string why;
      const MMRESULT r = Configure(m_pcm, format, m_granted, why);
      if (r != MMSYSERR_NOERROR) {
        m_healthy = false;
        Shut();
        m_lastError = Prefix(m_device) + why;
        return r;
      }
    }
    m_periodUs = m_granted.periodUs;
    m_silence.Make(m_granted, format);
    return MMSYSERR_NOERROR;
  }

  long Write(const char* data, long bytes) override {
    if (!m_pcm) return -1;
    if (m_hushed) {
      m_hushed = false;
      if (!Ready(m_pcm)) {
        m_healthy = false;
        m_lastError = Prefix(m_device) + "it cannot be prepared";
        return -1;
      }
    }
    snd_pcm_sframes_t r = snd_pcm_writei(m_pcm, data, static_cast<snd_pcm_uframes_t>(bytes / m_blockAlign));
    if (r >= 0) return static_cast<long>(r) * static_cast<long>(m_blockAlign);
    if (r == -EAGAIN) return 0;
    // An underrun (everything written was heard) or a suspend: prepare and
    // go on with the next bytes in order. Anything else: the device is gone.
    return Recover(static_cast<int>(r)) ? 0 : -1;
  }

  std::chrono::microseconds Period() const override { return std::chrono::microseconds(m_periodUs); }
  uint64_t Underruns() const override { return m_underruns; }

  long Delay() override {
    if (!m_pcm) return -1;
    if (m_hushed) return 0;  // only the backend's own silence is queued
    snd_pcm_state_t state = snd_pcm_state(m_pcm);
    if (state == SND_PCM_STATE_DISCONNECTED) {
      m_lastError = Describe(-ENODEV);
      m_healthy = false;
      return -1;
    }
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
      return Recover(state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE) ? 0 : -1;
    }
    snd_pcm_sframes_t frames = 0;
    int err = snd_pcm_delay(m_pcm, &frames);
    if (err == -EPIPE || err == -ESTRPIPE) return Recover(err) ? 0 : -1;
    if (err < 0) {
      if (state == SND_PCM_STATE_PREPARED) return 0;
      m_healthy = false;
      return -1;
    }
    return static_cast<long>(std::max<snd_pcm_sframes_t>(frames, 0)) * static_cast<long>(m_blockAlign);
  }

  long Drop() override {
    if (!m_pcm) return -1;
    if (m_hushed) return 0;
    // The card keeps playing until the drop; what it still held just before
    // is the best measure of what a restart has to play again.
    snd_pcm_sframes_t frames = 0;
    const bool known = snd_pcm_delay(m_pcm, &frames) == 0;
    if (Hush(m_pcm, m_silence)) {
      m_hushed = true;
    } else {
      m_healthy = false;
    }
    return known ? static_cast<long>(std::max<snd_pcm_sframes_t>(frames, 0)) * static_cast<long>(m_blockAlign) : -1;
  }

  void Close() override { Shut(); }
  void Abandon() override { m_healthy = false; }

  // Moves the card's write position back over what it has not played yet,
  // keeping what it may already be fetching, so that a reset writes its
  // fade-out in place without stopping the stream (a drop cuts the sound
  // mid-wave). -1 on a device where a rewind does not take sound back
  // (RewindTakesBack), or when the stream cannot rewind now (an underrun):
  // the layer drops instead.
  long Rewind(long bytes) override {
    constexpr snd_pcm_sframes_t kKeepFrames = 64;
    if (!m_pcm || m_hushed || !m_granted.takesBack) return -1;
    // The pointers are brought up to date first: what the device fetched
    // since the last call must count (the JACK plug-in's cycles move them
    // without a call), or the rewind would reach into sound it has taken.
    if (snd_pcm_avail(m_pcm) < 0) return -1;
    const snd_pcm_sframes_t can = snd_pcm_rewindable(m_pcm);
    if (can < 0) return -1;
    const snd_pcm_sframes_t want =
        std::min<snd_pcm_sframes_t>(bytes / static_cast<long>(m_blockAlign), can - kKeepFrames);
    if (want <= 0) return 0;
    const snd_pcm_sframes_t done = snd_pcm_rewind(m_pcm, static_cast<snd_pcm_uframes_t>(want));
    return done > 0 ? static_cast<long>(done) * static_cast<long>(m_blockAlign) : 0;
  }

 private:
  bool Recover(int err) {
    if (err == -EPIPE) ++m_underruns;
    const int r = snd_pcm_recover(m_pcm, err, 1);
    if (r < 0) {
      m_lastError = Describe(r);
      m_healthy = false;
    }
    return r >= 0;
  }
  std::string Describe(int err) const { return Prefix(m_device) + snd_strerror(err); }
  void Shut() {
    if (!m_pcm) return;
    // The queued sound stops now, as a close always did; the handle waits,
    // silent, for the next open.
    if (m_healthy && !m_hushed) m_healthy = Hush(m_pcm, m_silence);
    GiveHandle(m_device, m_pcm, m_healthy, m_format, m_granted);
    m_pcm = nullptr;
  }

  std::string m_device;
  snd_pcm_t* m_pcm = nullptr;
  bool m_healthy = true;
  bool m_hushed = false;  // dropped, holding only the backend's silence
  Silence m_silence;
  WAVEFORMATEX m_format{};
  Granted m_granted;
  uint32_t m_blockAlign = 1;
  unsigned int m_periodUs = kWantPeriodUs;
  uint64_t m_underruns = 0;
};

// Devices are probed by opening them; doing that on every query would make
// each property change of the output component a round of device opens.
std::mutex g_listMutex;
std::vector<WaveOutDeviceInfo> g_list;
Steady::time_point g_listTime{};
bool g_listValid = false;

bool Probe(const std::string& name) {
  {
    // The player's own device is there: it is open or kept.
    Keeper& k = K();
    std::lock_guard<std::mutex> guard(k.mutex);
    if ((k.kept && k.keptDevice == name) || k.inUse.count(name) || k.warming == name) return true;
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err >= 0) snd_pcm_close(pcm);
  return err >= 0 || err == -EBUSY;
}

// Whether hw allows format.
bool Offers(snd_pcm_t* pcm, const WAVEFORMATEX& format) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
         snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
         snd_pcm_hw_params_test_format(pcm, hw, AlsaFormat(format)) == 0 &&
         snd_pcm_hw_params_test_channels(pcm, hw, format.nChannels) == 0 &&
         snd_pcm_hw_params_test_rate(pcm, hw, format.nSamplesPerSec, 0) == 0;
}

}  // namespace

std::vector<WaveOutDeviceInfo> AlsaListDevices(bool refresh) {
  InitAlsa();
  std::lock_guard<std::mutex> guard(g_listMutex);
  auto now = Steady::now();
  if (g_listValid && (!refresh || now - g_listTime < std::chrono::seconds(2))) return g_list;
  std::vector<WaveOutDeviceInfo> list;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) >= 0 && hints) {
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      bool playback = !ioid || std::string(ioid) == "Output";
      if (name && playback) {
        std::string n(name);
        if (n != "null" && n != "default" && Probe(n)) list.push_back({n, Readable(desc, n)});
      }
      free(name);
      free(desc);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
  }
  // The sound servers' PCMs (they reach the server's default sink), where
  // ALSA's configuration defines them and the server answers, under their
  // own names, also when their hint is hidden or says nothing.
  for (const auto& server : {std::pair<std::string, std::string>{"pipewire", "PipeWire Sound Server"},
                              {"pulse", "PulseAudio Sound Server"}}) {
    const std::string& name = server.first;
    const std::string& desc = server.second;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
    snd_config_t* node = nullptr;
    if (it != list.end()) {
      if (it->description == name) it->description = desc;
    } else if (snd_config_update() >= 0 && snd_config_search(snd_config, ("pcm." + name).c_str(), &node) >= 0 &&
               Probe(name)) {
      list.push_back({name, desc});
    }
  }
  g_list = list;
  g_listTime = now;
  g_listValid = true;
  return list;
}

MMRESULT AlsaQueryFormat(const std::string& device, const WAVEFORMATEX& format, std::string& detail) {
  InitAlsa();
  Keeper& k = K();
  const auto key = std::make_pair(device, KeyOf(format));
  {
    std::lock_guard<std::mutex> guard(k.mutex);
    auto it = k.answers.find(key);
    if (it != k.answers.end()) {
      ++k.counts.answered;
      if (it->second != MMSYSERR_NOERROR) detail = Prefix(device) + "the format is not supported";
      return it->second;
    }
    if (k.kept && k.keptDevice == device) {
      // The kept handle answers; a set-up handle still lists everything the
      // device offers.
      const MMRESULT r = Offers(k.kept, format) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
      k.answers[key] = r;
      if (r != MMSYSERR_NOERROR) detail = Prefix(device) + "the format is not supported";
      return r;
    }
    // Open in a backend now: a second open would find a card busy.
    if (k.inUse.count(device)) return MMSYSERR_NOERROR;
  }
  bool configured = false;
  Granted granted;
  int err = 0;
  // Nothing suitable is kept (that was answered above): a fresh open.
  snd_pcm_t* pcm = TakeHandle(device, format, configured, granted, err);
  if (!pcm) {
    if (err == -EBUSY) return MMSYSERR_NOERROR;  // in use now; the open reports it
    // A device that cannot be opened at all is missing, not picky.
    detail = Prefix(device) + snd_strerror(err);
    return MMSYSERR_NODRIVER;
  }
  const MMRESULT r = Offers(pcm, format) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
  if (r != MMSYSERR_NOERROR) detail = Prefix(device) + "the format is not supported";
  std::unique_lock<std::mutex> lock(k.mutex);
  k.answers[key] = r;
  if (--k.inUse[device] <= 0) k.inUse.erase(device);
  if (k.kept || !k.inUse.empty()) {
    // Another device is kept or open meanwhile: this one goes.
    ++k.counts.releases;
    CloseOutside(lock, pcm);
    return r;
  }
  // The open that usually follows a query takes this handle.
  k.kept = pcm;
  k.keptDevice = device;
  k.keptConfigured = false;
  k.keptSince = k.Now();
  k.EnsureThread();
  k.changed.notify_all();
  return r;
}

void AlsaWarmUp(const std::string& device, const WAVEFORMATEX* format) {
  InitAlsa();
  Keeper& k = K();
  std::lock_guard<std::mutex> guard(k.mutex);
  if (k.inUse.count(device) || k.warming == device) return;
  // Kept already as asked: nothing to do.
  if (k.kept && k.keptDevice == device && (!format || (k.keptConfigured && k.keptFormat == KeyOf(*format)))) return;
  k.warmPending = true;
  k.warmDevice = device;
  k.warmHasFormat = format != nullptr;
  if (format) k.warmFormat = *format;
  k.EnsureThread();
  k.changed.notify_all();
}

std::unique_ptr<WaveOutBackend> MakeAlsaBackend(const std::string& device) {
  return std::make_unique<AlsaBackend>(device);
}

AlsaHandleCounts AlsaHandleStats() {
  Keeper& k = K();
  std::lock_guard<std::mutex> guard(k.mutex);
  return k.counts;
}

std::string AlsaKeptDevice() {
  Keeper& k = K();
  std::lock_guard<std::mutex> guard(k.mutex);
  if (!k.kept) return k.warmPending || !k.warming.empty() ? "(warming)" : "";
  return k.keptDevice + (k.keptConfigured ? "" : " (not set up)");
}

void SetAlsaKeeperClock(const Clock* clock) {
  Keeper& k = K();
  std::lock_guard<std::mutex> guard(k.mutex);
  k.clock = clock;
  k.changed.notify_all();
}

void AlsaReleaseIdleHandle() {
  Keeper& k = K();
  std::unique_lock<std::mutex> lock(k.mutex);
  if (k.kept && k.Now() >= k.keptSince + k.idleLimit) CloseOutside(lock, k.Detach());
}

void AlsaReleaseKept() {
  Keeper& k = K();
  std::unique_lock<std::mutex> lock(k.mutex);
  CloseOutside(lock, k.Detach());
}

void AlsaForgetHandles() {
  Keeper& k = K();
  std::unique_lock<std::mutex> lock(k.mutex);
  k.changed.wait_for(lock, kWarmWait, [&] { return k.warming.empty(); });
  k.warmPending = false;
  k.answers.clear();
  CloseOutside(lock, k.Detach());
}

}  // namespace cuewell::platform
