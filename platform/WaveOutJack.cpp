// The JACK device (libjack; PipeWire's JACK library serves it the same way):
// a JACK client, "cuewell" unless named otherwise, with two output ports,
// connected to the server's first two physical playback ports unless the
// selection says noconnect.
//
// The device thread converts what it is given to float stereo at once and
// puts it into a lock-free ring of one writer (the device thread) and one
// reader (JACK's process callback). The process callback copies a period out
// of the ring into the ports, or silence where the ring holds less; it never
// allocates, locks or waits. "Heard" is what a JACK cycle took from the ring
// (the server's own latency, a period or two, is not counted, as with the
// ALSA JACK plug-in). A reset takes back what the ring holds unplayed, so the
// layer's fade follows the sound at once.
//
// Opening a client is the slow part (a round trip to the server for the
// client, its ports, the activation and the connections), so a client is kept
// for the next open after a close, playing silence, until the server goes
// away, another client name is asked for, or waveOutReleaseKept. A warm-up
// opens it ahead of the first play on a thread of its own.
//
// Threads: Open and Close on the caller of waveOutOpen / waveOutClose, the
// other backend calls on the device thread, the process and shutdown
// callbacks on JACK's threads. g_keep.mutex guards the kept client and the
// warm-up state; no libjack call that talks to the server runs under it.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/LazyLib.h"
#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

// The ring holds about this much, and at least kRingPeriods JACK periods: a
// device thread that is this late still finds the cycle fed. A stop takes
// back what it holds, so its size adds nothing to a stop's delay.
constexpr int kRingMs = 50;
constexpr uint32_t kRingPeriods = 3;
// Frames the ring can ever hold (a power of two): 50 ms at 100 kHz, or three
// periods of 8192 frames.
constexpr uint64_t kRingCapacity = 1u << 15;
// The longest an open waits for a warm-up of the same client under way.
constexpr auto kWarmWait = std::chrono::seconds(3);

// libjack, opened at the first use of a JACK device (platform/LazyLib.h):
// a program that plays only on ALSA, a file or nothing never loads it.
// Any thread once bound (the process callback calls port_get_buffer).
struct JackApi {
  decltype(&jack_client_open) client_open = nullptr;
  decltype(&jack_client_close) client_close = nullptr;
  decltype(&jack_get_client_name) get_client_name = nullptr;
  decltype(&jack_get_sample_rate) get_sample_rate = nullptr;
  decltype(&jack_get_buffer_size) get_buffer_size = nullptr;
  decltype(&jack_port_register) port_register = nullptr;
  decltype(&jack_port_get_buffer) port_get_buffer = nullptr;
  decltype(&jack_port_name) port_name = nullptr;
  decltype(&jack_set_process_callback) set_process_callback = nullptr;
  decltype(&jack_set_buffer_size_callback) set_buffer_size_callback = nullptr;
  decltype(&jack_on_info_shutdown) on_info_shutdown = nullptr;
  decltype(&jack_activate) activate = nullptr;
  decltype(&jack_get_ports) get_ports = nullptr;
  decltype(&jack_connect) connect = nullptr;
  decltype(&jack_free) free = nullptr;
  decltype(&jack_set_error_function) set_error_function = nullptr;
  decltype(&jack_set_info_function) set_info_function = nullptr;
  std::string error;  // empty when every function is there
  void Bind(LazyLib& lib) {
    lib.Bind(client_open, "jack_client_open");
    lib.Bind(client_close, "jack_client_close");
    lib.Bind(get_client_name, "jack_get_client_name");
    lib.Bind(get_sample_rate, "jack_get_sample_rate");
    lib.Bind(get_buffer_size, "jack_get_buffer_size");
    lib.Bind(port_register, "jack_port_register");
    lib.Bind(port_get_buffer, "jack_port_get_buffer");
    lib.Bind(port_name, "jack_port_name");
    lib.Bind(set_process_callback, "jack_set_process_callback");
    lib.Bind(set_buffer_size_callback, "jack_set_buffer_size_callback");
    lib.Bind(on_info_shutdown, "jack_on_info_shutdown");
    lib.Bind(activate, "jack_activate");
    lib.Bind(get_ports, "jack_get_ports");
    lib.Bind(connect, "jack_connect");
    lib.Bind(free, "jack_free");
    lib.Bind(set_error_function, "jack_set_error_function");
    lib.Bind(set_info_function, "jack_set_info_function");
  }
};

const JackApi& Jack() { return LazyApi<JackApi>("libjack.so.0"); }

std::string Prefix(const std::string& client) { return "JACK client " + client + ": "; }

std::string RateText(uint32_t rate) { return "the JACK server runs at " + std::to_string(rate) + " Hz"; }

// libjack prints its complaints (no server to connect to, for every probe) to
// stderr; failures reach callers as result codes and texts.
void QuietJack(const char*) {}
// False when libjack cannot be used (Jack().error says why).
bool InitJack() {
  if (!Jack().error.empty()) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    Jack().set_error_function(QuietJack);
    Jack().set_info_function(QuietJack);
  });
  return true;
}

std::string StatusText(jack_status_t status) {
  if (status & JackServerFailed) return "no JACK server is running (or it cannot be reached)";
  if (status & JackServerError) return "the JACK server refused the client";
  if (status & JackNameNotUnique) return "the client name is taken";
  if (status & JackInvalidOption) return "the client name is not valid";
  if (status & JackVersionError) return "the JACK server speaks another protocol version";
  if (status & JackShmFailure) return "JACK's shared memory cannot be reached";
  if (status & JackInitFailure) return "the client could not be set up";
  return "the client could not be opened";
}

}  // namespace

void PcmToStereoFloat(const WAVEFORMATEX& format, const char* in, size_t frames, float* out) {
  const unsigned channels = format.nChannels;
  const bool eight = format.wBitsPerSample == 8;
  auto sample = [&](size_t frame, unsigned channel) -> float {
    const size_t at = frame * channels + channel;
    if (eight) return static_cast<float>(static_cast<int>(static_cast<uint8_t>(in[at])) - 128) / 128.0f;
    int16_t v;
    std::memcpy(&v, in + 2 * at, 2);
    return static_cast<float>(v) / 32768.0f;
  };
  for (size_t i = 0; i < frames; ++i) {
    float l, r;
    if (channels == 1) {
      l = r = sample(i, 0);
    } else if (channels == 4) {
      // Front and back averaged, as the codec manager mixes quad to stereo.
      l = 0.5f * (sample(i, 0) + sample(i, 2));
      r = 0.5f * (sample(i, 1) + sample(i, 3));
    } else {
      l = sample(i, 0);
      r = sample(i, 1);
    }
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
}

// The ring of interleaved stereo frames between the device thread (the only
// writer) and the process callback (the only reader). Positions count frames
// since the ring was made. The writer may take back frames it wrote that no
// cycle has claimed: the reader claims a cycle's frames (m_claim) before it
// copies them and looks at the write position again after the claim; the
// writer moves the write position back first and looks at the claim after.
// Of the two, at least one sees the other (every access to m_write and m_claim
// is sequentially consistent): a reader that sees the smaller write position
// copies only up to it, and a writer that sees a claim beyond its new
// position gives the claimed frames back to the ring (they are still there,
// unchanged), so a taken-back frame is never played.
JackRing::JackRing() : m_frames(2 * kRingCapacity) {}

uint64_t JackRing::Pending() const { return m_write.load() - m_read.load(); }

size_t JackRing::Put(const WAVEFORMATEX& format, const char* data, size_t frames, uint64_t limit) {
  const uint64_t w = m_write.load();
  const uint64_t room = std::min<uint64_t>(limit, kRingCapacity) - std::min<uint64_t>(w - m_read.load(), limit);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, room));
  const size_t at = static_cast<size_t>(w & (kRingCapacity - 1));
  const size_t first = std::min<size_t>(n, kRingCapacity - at);
  PcmToStereoFloat(format, data, first, m_frames.data() + 2 * at);
  PcmToStereoFloat(format, data + first * format.nBlockAlign, n - first, m_frames.data());
  m_write.store(w + n);
  return n;
}

uint64_t JackRing::TakeBack(uint64_t frames) {
  const uint64_t w = m_write.load();
  uint64_t target = std::max(w - std::min(frames, w), m_read.load());
  m_write.store(target);
  const uint64_t claimed = m_claim.load();
  if (claimed > target) {
    target = std::min(claimed, w);
    m_write.store(target);
  }
  return w - target;
}

void JackRing::Pull(float* left, float* right, uint32_t n) {
  const uint64_t r = m_read.load();
  uint64_t end = std::min(m_write.load(), r + n);
  m_claim.store(end);
  end = std::max(r, std::min(end, m_write.load()));
  for (uint64_t p = r; p < end; ++p) {
    const size_t at = static_cast<size_t>(p & (kRingCapacity - 1));
    *left++ = m_frames[2 * at];
    *right++ = m_frames[2 * at + 1];
  }
  const uint32_t got = static_cast<uint32_t>(end - r);
  std::fill(left, left + (n - got), 0.0f);
  std::fill(right, right + (n - got), 0.0f);
  m_read.store(end);
  if (got < n) m_short.store(true, std::memory_order_relaxed);
}

bool JackRing::TakeShort() { return m_short.exchange(false, std::memory_order_relaxed); }

namespace {

// One client of ours on a JACK server, and the ring that feeds it.
struct JackLink {
  jack_client_t* client = nullptr;
  jack_port_t* ports[2] = {};
  JackRing ring;
  std::string name;  // as the server granted it
  uint32_t rate = 0;
  std::atomic<uint32_t> period{0};  // frames per cycle
  std::atomic<bool> gone{false};
  char reason[200] = {};  // the server's word at the shutdown (written once, before gone)

  static int Process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<JackLink*>(arg);
    auto* left = static_cast<float*>(Jack().port_get_buffer(self->ports[0], n));
    auto* right = static_cast<float*>(Jack().port_get_buffer(self->ports[1], n));
    self->ring.Pull(left, right, n);
    return 0;
  }
  static int BufferSize(jack_nframes_t n, void* arg) {
    static_cast<JackLink*>(arg)->period.store(n);
    return 0;
  }
  static void Shutdown(jack_status_t, const char* why, void* arg) {
    auto* self = static_cast<JackLink*>(arg);
    if (why) std::strncpy(self->reason, why, sizeof(self->reason) - 1);
    self->gone.store(true);
  }

  // What failed once the server went away.
  std::string GoneText() const {
    std::string s = Prefix(name) + "the JACK server went away";
    if (reason[0]) s += std::string(" (") + reason + ")";
    return s;
  }

  ~JackLink() {
    // A server that went away has dropped the client already; the handle
    // is freed all the same.
    if (client) Jack().client_close(client);
  }
};

// Caller's thread: opens client name, its ports, activates it and connects
// it. Null on failure, why says what failed.
std::unique_ptr<JackLink> OpenLink(const std::string& name, bool connect, std::string& why) {
  if (!InitJack()) {
    why = Prefix(name) + Jack().error;
    return nullptr;
  }
  auto link = std::make_unique<JackLink>();
  jack_status_t status{};
  // Never a server of libjack's own starting: the studio's server is used,
  // or none.
  link->client = Jack().client_open(name.c_str(), JackNoStartServer, &status);
  if (!link->client) {
    why = Prefix(name) + StatusText(status);
    return nullptr;
  }
  link->name = Jack().get_client_name(link->client);
  link->rate = Jack().get_sample_rate(link->client);
  link->period = Jack().get_buffer_size(link->client);
  for (int i = 0; i < 2; ++i) {
    const std::string port = "out_" + std::to_string(i + 1);
    link->ports[i] = Jack().port_register(link->client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!link->ports[i]) {
      why = Prefix(link->name) + "the output port " + port + " cannot be made";
      return nullptr;
    }
  }
  Jack().set_process_callback(link->client, &JackLink::Process, link.get());
  Jack().set_buffer_size_callback(link->client, &JackLink::BufferSize, link.get());
  Jack().on_info_shutdown(link->client, &JackLink::Shutdown, link.get());
  if (Jack().activate(link->client) != 0) {
    why = Prefix(link->name) + "the client cannot be activated";
    return nullptr;
  }
  if (connect) {
    // The first two physical playback ports; a mono system gets both.
    const char** targets =
        Jack().get_ports(link->client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (targets && targets[0]) {
      const char* second = targets[1] ? targets[1] : targets[0];
      Jack().connect(link->client, Jack().port_name(link->ports[0]), targets[0]);
      Jack().connect(link->client, Jack().port_name(link->ports[1]), second);
    }
    Jack().free(targets);
  }
  return link;
}

// The client kept between a close and the next open, and a warm-up under way.
struct Keep {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<JackLink> kept;
  std::string keptKey;
  std::string warming;  // the key a warm-up opens now
  // The client a backend holds now (one at a time answers queries), and
  // its server's rate.
  std::string usedKey;
  uint32_t usedRate = 0;
};

Keep& G() {
  static Keep* keep = new Keep;  // never destroyed: a warm-up may outlive main
  return *keep;
}

std::string KeyOf(const std::string& name, bool connect) { return name + (connect ? "" : ":noconnect"); }

// Caller's thread: the kept client for name when it is still on its server,
// else a new one (the old one is closed outside the lock).
std::unique_ptr<JackLink> TakeLink(const std::string& name, bool connect, std::string& why) {
  Keep& k = G();
  const std::string key = KeyOf(name, connect);
  std::unique_ptr<JackLink> old;
  {
    std::unique_lock<std::mutex> lock(k.mutex);
    k.changed.wait_for(lock, kWarmWait, [&] { return k.warming != key; });
    if (k.kept && k.keptKey == key && !k.kept->gone.load()) return std::move(k.kept);
    old = std::move(k.kept);
  }
  old.reset();
  return OpenLink(name, connect, why);
}

// Closing thread: keeps a healthy client for the next open.
void GiveLink(std::unique_ptr<JackLink> link, const std::string& key) {
  if (!link || link->gone.load()) return;
  Keep& k = G();
  std::unique_ptr<JackLink> old;
  {
    std::lock_guard<std::mutex> guard(k.mutex);
    old = std::move(k.kept);
    k.kept = std::move(link);
    k.keptKey = key;
  }
}

class JackBackend : public WaveOutBackend {
 public:
  JackBackend(std::string client, bool connect) : m_client(std::move(client)), m_connect(connect) {}
  ~JackBackend() override { Close(); }

  MMRESULT Open(const WAVEFORMATEX& format) override {
    m_format = format;
    m_blockAlign = std::max<uint32_t>(format.nBlockAlign, 1);
    std::string why;
    m_link = TakeLink(m_client, m_connect, why);
    if (!m_link) {
      m_lastError = why;
      return MMSYSERR_NODRIVER;
    }
    if (m_link->rate != format.nSamplesPerSec) {
      m_lastError = Prefix(m_link->name) + RateText(m_link->rate) + ", the sound is at " +
                    std::to_string(format.nSamplesPerSec) + " Hz";
      GiveLink(std::move(m_link), KeyOf(m_client, m_connect));
      return WAVERR_BADFORMAT;
    }
    m_link->ring.TakeBack(kRingCapacity);
    m_link->ring.TakeShort();
    m_streaming = false;
    Keep& k = G();
    std::lock_guard<std::mutex> guard(k.mutex);
    k.usedKey = KeyOf(m_client, m_connect);
    k.usedRate = m_link->rate;
    return MMSYSERR_NOERROR;
  }

  long Write(const char* data, long bytes) override {
    if (Gone()) return -1;
    const uint64_t limit = RingFrames();
    const size_t n = m_link->ring.Put(m_format, data, static_cast<size_t>(bytes / m_blockAlign), limit);
    if (n > 0) {
      // A cycle that found the ring short while the stream ran: the data
      // came late (not after a drop, nor at the stream's start).
      if (m_link->ring.TakeShort() && m_streaming) ++m_underruns;
      m_streaming = true;
    }
    return static_cast<long>(n) * static_cast<long>(m_blockAlign);
  }

  long Delay() override {
    if (Gone()) return -1;
    return static_cast<long>(m_link->ring.Pending()) * static_cast<long>(m_blockAlign);
  }

  long Drop() override {
    if (!m_link) return -1;
    m_streaming = false;
    return static_cast<long>(m_link->ring.TakeBack(kRingCapacity)) * static_cast<long>(m_blockAlign);
  }

  long Rewind(long bytes) override {
    if (Gone()) return -1;
    const uint64_t frames = m_link->ring.TakeBack(static_cast<uint64_t>(bytes) / m_blockAlign);
    if (m_link->ring.Pending() == 0) m_streaming = false;
    return static_cast<long>(frames) * static_cast<long>(m_blockAlign);
  }

  void Close() override {
    if (!m_link) return;
    // The sound stops now, as a close always did; the client waits, silent,
    // for the next open.
    m_link->ring.TakeBack(kRingCapacity);
    {
      Keep& k = G();
      std::lock_guard<std::mutex> guard(k.mutex);
      if (k.usedKey == KeyOf(m_client, m_connect)) k.usedKey.clear();
    }
    if (m_abandoned) {
      m_link.reset();
    } else {
      GiveLink(std::move(m_link), KeyOf(m_client, m_connect));
    }
  }
  void Abandon() override { m_abandoned = true; }

  std::chrono::microseconds Period() const override {
    const uint32_t period = m_link ? m_link->period.load() : 256;
    const uint32_t rate = std::max<uint32_t>(m_format.nSamplesPerSec, 1);
    return std::chrono::microseconds(std::max<int64_t>(int64_t{period} * 1000000 / rate, 1000));
  }
  uint64_t Underruns() const override { return m_underruns; }

 private:
  bool Gone() {
    if (!m_link) return true;
    if (!m_link->gone.load()) return false;
    m_lastError = m_link->GoneText();
    return true;
  }
  // Device thread: the frames the ring holds at most now.
  uint64_t RingFrames() const {
    const uint64_t period = std::max<uint32_t>(m_link->period.load(), 1);
    const uint64_t want = std::max<uint64_t>(uint64_t{m_format.nSamplesPerSec} * kRingMs / 1000, kRingPeriods * period);
    return std::min<uint64_t>((want + period - 1) / period * period, kRingCapacity);
  }

  std::string m_client;
  bool m_connect;
  std::unique_ptr<JackLink> m_link;
  WAVEFORMATEX m_format{};
  uint32_t m_blockAlign = 1;
  bool m_streaming = false;
  bool m_abandoned = false;
  uint64_t m_underruns = 0;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeJackBackend(const std::string& client, bool connect) {
  return std::make_unique<JackBackend>(client, connect);
}

MMRESULT JackQueryFormat(const std::string& client, bool connect, const WAVEFORMATEX& format, std::string& detail) {
  {
    // Open in a backend now: its server answers without a second client.
    Keep& k = G();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (k.usedKey == KeyOf(client, connect)) {
      if (k.usedRate == format.nSamplesPerSec) return MMSYSERR_NOERROR;
      detail = Prefix(client) + RateText(k.usedRate);
      return WAVERR_BADFORMAT;
    }
  }
  std::string why;
  std::unique_ptr<JackLink> link = TakeLink(client, connect, why);
  if (!link) {
    detail = why;
    return MMSYSERR_NODRIVER;
  }
  MMRESULT r = MMSYSERR_NOERROR;
  if (link->rate != format.nSamplesPerSec) {
    detail = Prefix(link->name) + RateText(link->rate);
    r = WAVERR_BADFORMAT;
  }
  GiveLink(std::move(link), KeyOf(client, connect));
  return r;
}

void JackWarmUp(const std::string& client, bool connect) {
  Keep& k = G();
  const std::string key = KeyOf(client, connect);
  {
    std::lock_guard<std::mutex> guard(k.mutex);
    if (!k.warming.empty() || (k.kept && k.keptKey == key && !k.kept->gone.load())) return;
    k.warming = key;
  }
  std::thread([client, connect, key] {
    std::string why;
    std::unique_ptr<JackLink> link = OpenLink(client, connect, why);
    Keep& keep = G();
    std::unique_ptr<JackLink> old;
    {
      std::lock_guard<std::mutex> guard(keep.mutex);
      keep.warming.clear();
      if (link) {
        old = std::move(keep.kept);
        keep.kept = std::move(link);
        keep.keptKey = key;
      }
    }
    keep.changed.notify_all();
  }).detach();
}

bool JackServerRuns() {
  {
    Keep& k = G();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (k.kept && !k.kept->gone.load()) return true;
  }
  if (!InitJack()) return false;
  jack_status_t status{};
  jack_client_t* probe = Jack().client_open("cuewell-probe", JackNoStartServer, &status);
  if (!probe) return false;
  Jack().client_close(probe);
  return true;
}

void JackReleaseKept() {
  Keep& k = G();
  std::unique_ptr<JackLink> old;
  {
    std::unique_lock<std::mutex> lock(k.mutex);
    k.changed.wait_for(lock, kWarmWait, [&] { return k.warming.empty(); });
    old = std::move(k.kept);
  }
}

}  // namespace cuewell::platform
