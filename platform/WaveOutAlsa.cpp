// The ALSA device. The wave mapper is ALSA's "default" device (PipeWire and
// PulseAudio are reached through it); the numbered devices are the playback
// devices ALSA's name hints list that can be opened (or are busy) now.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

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

std::string Readable(const char* desc, const std::string& name) {
  if (!desc || !*desc) return name;
  std::string s(desc);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Devices are probed by opening them; doing that on every query would make
// each property change of the output component a round of device opens.
std::mutex g_listMutex;
std::vector<WaveOutDeviceInfo> g_list;
std::chrono::steady_clock::time_point g_listTime{};
bool g_listValid = false;

class AlsaBackend : public WaveOutBackend {
 public:
  explicit AlsaBackend(std::string device) : device_(std::move(device)) {}
  ~AlsaBackend() override {
    if (pcm_) snd_pcm_close(pcm_);
  }

  MMRESULT Open(const WAVEFORMATEX& format) override {
    InitAlsa();
    blockAlign_ = std::max<uint32_t>(format.nBlockAlign, 1);
    int err = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      lastError_ = Describe(err);
      return err == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int rate = format.nSamplesPerSec;
    unsigned int bufferUs = 100000;
    unsigned int periodUs = 20000;
    bool ok = snd_pcm_hw_params_any(pcm_, hw) >= 0 &&
              snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(pcm_, hw, AlsaFormat(format)) >= 0 &&
              snd_pcm_hw_params_set_channels(pcm_, hw, format.nChannels) >= 0 &&
              snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) >= 0;
    if (!ok) {
      Shut();
      lastError_ = "ALSA device " + device_ + ": the format is not supported";
      return WAVERR_BADFORMAT;
    }
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &bufferUs, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &periodUs, nullptr);
    if ((err = snd_pcm_hw_params(pcm_, hw)) < 0) {
      Shut();
      lastError_ = Describe(err);
      return WAVERR_BADFORMAT;
    }
    unsigned int period = 0;
    if (snd_pcm_hw_params_get_period_time(hw, &period, nullptr) >= 0 && period > 0) periodUs_ = period;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    if (snd_pcm_sw_params_current(pcm_, sw) >= 0) {
      // Start with the first frame: the device layer writes as much as fits
      // at once, and a short sound must not wait for a full period.
      snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
      snd_pcm_sw_params_set_avail_min(pcm_, sw, std::max<snd_pcm_uframes_t>(periodFrames, 1));
      snd_pcm_sw_params(pcm_, sw);
    }
    if ((err = snd_pcm_prepare(pcm_)) < 0) {
      Shut();
      lastError_ = Describe(err);
      return MMSYSERR_NODRIVER;
    }
    return MMSYSERR_NOERROR;
  }

  long Write(const char* data, long bytes) override {
    if (!pcm_) return -1;
    snd_pcm_sframes_t r = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(bytes / blockAlign_));
    if (r >= 0) return static_cast<long>(r) * static_cast<long>(blockAlign_);
    if (r == -EAGAIN) return 0;
    // An underrun (everything written was heard) or a suspend: prepare and
    // go on with the next bytes in order. Anything else: the device is gone.
    return Recover(static_cast<int>(r)) ? 0 : -1;
  }

  std::chrono::microseconds Period() const override { return std::chrono::microseconds(periodUs_); }
  uint64_t Underruns() const override { return underruns_; }

  long Delay() override {
    if (!pcm_) return -1;
    snd_pcm_state_t state = snd_pcm_state(pcm_);
    if (state == SND_PCM_STATE_DISCONNECTED) {
      lastError_ = Describe(-ENODEV);
      return -1;
    }
    if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
      return Recover(state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE) ? 0 : -1;
    }
    snd_pcm_sframes_t frames = 0;
    int err = snd_pcm_delay(pcm_, &frames);
    if (err == -EPIPE || err == -ESTRPIPE) return Recover(err) ? 0 : -1;
    if (err < 0) return state == SND_PCM_STATE_PREPARED ? 0 : -1;
    return static_cast<long>(std::max<snd_pcm_sframes_t>(frames, 0)) * static_cast<long>(blockAlign_);
  }

  long Drop() override {
    if (!pcm_) return -1;
    // The card keeps playing until the drop; what it still held just before
    // is the best measure of what a restart has to play again.
    snd_pcm_sframes_t frames = 0;
    const bool known = snd_pcm_delay(pcm_, &frames) == 0;
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    return known ? static_cast<long>(std::max<snd_pcm_sframes_t>(frames, 0)) * static_cast<long>(blockAlign_) : -1;
  }

  void Close() override { Shut(); }

  // Moves the card's write position back over what it has not played yet,
  // keeping what it may already be fetching, so that a reset writes its
  // fade-out in place without stopping the stream (a drop cuts the sound
  // mid-wave). -1 when the stream cannot rewind now (an underrun): the layer
  // drops instead.
  long Rewind(long bytes) override {
    constexpr snd_pcm_sframes_t kKeepFrames = 64;
    if (!pcm_) return -1;
    const snd_pcm_sframes_t can = snd_pcm_rewindable(pcm_);
    if (can < 0) return -1;
    const snd_pcm_sframes_t want =
        std::min<snd_pcm_sframes_t>(bytes / static_cast<long>(blockAlign_), can - kKeepFrames);
    if (want <= 0) return 0;
    const snd_pcm_sframes_t done = snd_pcm_rewind(pcm_, static_cast<snd_pcm_uframes_t>(want));
    return done > 0 ? static_cast<long>(done) * static_cast<long>(blockAlign_) : 0;
  }

 private:
  bool Recover(int err) {
    if (err == -EPIPE) ++underruns_;
    const int r = snd_pcm_recover(pcm_, err, 1);
    if (r < 0) lastError_ = Describe(r);
    return r >= 0;
  }
  std::string Describe(int err) const { return "ALSA device " + device_ + ": " + snd_strerror(err); }
  void Shut() {
    if (pcm_) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  uint32_t blockAlign_ = 1;
  unsigned int periodUs_ = 20000;
  uint64_t underruns_ = 0;
};

bool Probe(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err >= 0) snd_pcm_close(pcm);
  return err >= 0 || err == -EBUSY;
}

}  // namespace

std::vector<WaveOutDeviceInfo> AlsaListDevices() {
  InitAlsa();
  std::lock_guard<std::mutex> guard(g_listMutex);
  auto now = std::chrono::steady_clock::now();
  if (g_listValid && now - g_listTime < std::chrono::seconds(2)) return g_list;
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
  g_list = list;
  g_listTime = now;
  g_listValid = true;
  return list;
}

MMRESULT AlsaQueryFormat(const std::string& device, const WAVEFORMATEX& format, std::string& detail) {
  InitAlsa();
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err == -EBUSY) return MMSYSERR_NOERROR;  // in use now; the open reports it
  if (err < 0) {
    // A device that cannot be opened at all is missing, not picky.
    detail = "ALSA device " + device + ": " + snd_strerror(err);
    return MMSYSERR_NODRIVER;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
            snd_pcm_hw_params_test_format(pcm, hw, AlsaFormat(format)) == 0 &&
            snd_pcm_hw_params_test_channels(pcm, hw, format.nChannels) == 0 &&
            snd_pcm_hw_params_test_rate(pcm, hw, format.nSamplesPerSec, 0) == 0;
  snd_pcm_close(pcm);
  if (!ok) detail = "ALSA device " + device + ": the format is not supported";
  return ok ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
}

std::unique_ptr<WaveOutBackend> MakeAlsaBackend(const std::string& device) {
  return std::make_unique<AlsaBackend>(device);
}

}  // namespace cuewell::platform
