#pragma once
// What the chain tests pull with and from: a buffer header with its data area,
// as a device hands it out, a source double whose stream of bytes comes from
// a generator (a constant, a ramp, a tone, a known pattern, a block of
// bytes), and a sink that keeps what reaches the end of a chain.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMError.h"
#include "engine/core/MMWaveFormat.h"

namespace testsupport {

inline WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

// Writes n bytes of the stream, starting at stream offset `at`, to dst.
using Generator = std::function<void(char* dst, int64_t at, uint32_t n)>;

// Byte k of the stream is byteAt(k).
template <class F>
Generator ByteAt(F byteAt) {
  return [byteAt](char* dst, int64_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<char>(byteAt(at + i));
  };
}
// 16-bit sample k of the stream (little-endian) is sampleAt(k).
template <class F>
Generator Samples16(F sampleAt) {
  return ByteAt([sampleAt](int64_t k) {
    const auto v = static_cast<uint16_t>(sampleAt(k / 2));
    return static_cast<uint8_t>((k & 1) ? v >> 8 : v & 0xFF);
  });
}

// A repeated 16-bit value (little-endian), or a repeated byte for 8 bits.
inline Generator Constant(uint16_t bits, int16_t value) {
  if (bits == 8) return ByteAt([value](int64_t) { return static_cast<uint8_t>(value); });
  return Samples16([value](int64_t) { return value; });
}
// 16-bit samples 0, 1, 2, ... (wrapping), so every sample differs.
inline Generator Ramp16() {
  return Samples16([](int64_t k) { return static_cast<uint16_t>(k); });
}
// The given bytes, over and over.
inline Generator Bytes(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](char* dst, int64_t at, uint32_t n) {
    for (uint32_t i = 0; i < n && !bytes.empty(); ++i) dst[i] = static_cast<char>(bytes[(at + i) % bytes.size()]);
  };
}
inline Generator Bytes(const std::string& bytes) { return Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// A byte pattern whose runs differ from place to place in the stream: what a
// device or connector passes on can be matched to the position it came from.
inline uint8_t PatternByte(int64_t k) { return static_cast<uint8_t>(k * 7 + k / 251); }
inline Generator Pattern() {
  return ByteAt([](int64_t k) { return PatternByte(k); });
}

// A sine of `frequency` Hz at `amplitude`, the same on every channel, in
// 16-bit samples.
inline Generator Tone16(double frequency, double amplitude, uint32_t rate, uint16_t channels) {
  return Samples16([=](int64_t k) {
    const auto frame = static_cast<double>(k / channels);
    return static_cast<int16_t>(amplitude * std::sin(2 * M_PI * frequency * frame / rate));
  });
}

// A TMMWaveHdr with `capacity` bytes of data directly behind it (8-byte
// aligned, as the device's buffers are), all zero, offering the capacity.
class Buffer {
 public:
  explicit Buffer(uint32_t capacity) : m_mem((sizeof(TMMWaveHdr) + capacity + 7) / 8), m_capacity(capacity) {
    hdr()->wh.lpData = WaveHdrData(hdr());
    hdr()->wh.dwBufferLength = capacity;
  }
  TMMWaveHdr* hdr() { return reinterpret_cast<TMMWaveHdr*>(m_mem.data()); }
  PWaveHdr wh() { return &hdr()->wh; }
  int16_t* samples() { return reinterpret_cast<int16_t*>(hdr()->wh.lpData); }
  uint32_t capacity() const { return m_capacity; }
  // One pull: the capacity offered, nothing recorded, not looped, MoreBuffers
  // false. Returns the bytes recorded.
  uint32_t Fill(TMMDSPComponent& c, bool& more) {
    hdr()->wh.dwBufferLength = m_capacity;
    hdr()->wh.dwBytesRecorded = 0;
    hdr()->Looped = 0;
    more = false;
    c.BufferLoad(wh(), more);
    return hdr()->wh.dwBytesRecorded;
  }
  // Writes n bytes of g's stream from stream offset `from` and records them,
  // as a source would have.
  void Write(const Generator& g, uint32_t n, int64_t from) {
    g(hdr()->wh.lpData, from, n);
    hdr()->wh.dwBytesRecorded = n;
  }
  std::string Data() { return std::string(hdr()->wh.lpData, hdr()->wh.dwBytesRecorded); }
  // The 16-bit samples recorded.
  std::vector<int16_t> RecordedSamples() {
    return std::vector<int16_t>(samples(), samples() + hdr()->wh.dwBytesRecorded / 2);
  }

 private:
  std::vector<uint64_t> m_mem;
  uint32_t m_capacity;
};

// How a FakeSource behaves at its end and on a chain reset.
struct SourceRules {
  // At its end it starts again when the buffer header asks for a loop (the
  // loop rule of the file sources), within the same pull.
  bool loops = false;
  // ChainReset starts the stream again, as a source at the top of a chain
  // does when the device resets.
  bool rewindOnReset = false;
};

// A source (only an Output link). Each pull gets up to PerCall bytes of its
// generator's stream; once Total bytes are out (never, for kEndless) it says
// no more follows, unless its rules let it loop. For the races of a device it
// can stall one pull until released, deliver nothing while announcing more on
// another, and fail to stop. Pulls run on the pulling thread.
class FakeSource : public TMMDSPComponent {
 public:
  static constexpr int64_t kEndless = -1;

  FakeSource(const WAVEFORMATEX& format, Generator generator, int64_t totalBytes = kEndless,
             uint32_t perCall = UINT32_MAX)
      : total(totalBytes), m_generator(std::move(generator)), m_perCall(perCall) {
    SetWaveFormat(&format);
  }
  // Without a format yet (the test links and sets it).
  explicit FakeSource(Generator generator, int64_t totalBytes = kEndless, SourceRules rules = {})
      : total(totalBytes), m_generator(std::move(generator)), m_rules(rules) {}
  // A format record with extra bytes (a codec's, or WAVE_FORMAT_EXTENSIBLE)
  // and its data, played once from the start.
  FakeSource() = default;
  void Play(std::vector<uint8_t> format, const std::vector<uint8_t>& data) {
    format.resize(std::max<size_t>(format.size(), sizeof(WAVEFORMATEX)));
    m_format = std::move(format);
    m_generator = Bytes(data);
    total = static_cast<int64_t>(data.size());
    Rewind();
    SetWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(m_format.data()));
  }
  void Rewind() { pos = 0; }
  void SetPerCall(uint32_t value) { m_perCall = value; }

  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr h, bool& more) override {
    const int n = ++loads;
    if (n == stallAt) Stall();
    if (n == failAt) {
      h->dwBytesRecorded = 0;
      more = true;
      return;
    }
    const uint32_t want = std::min(h->dwBufferLength, m_perCall);
    uint32_t filled = 0;
    bool looped = false;
    while (filled < want) {
      int64_t chunk = want - filled;
      if (total != kEndless) {
        if (pos >= total) {
          if (m_rules.loops && total > 0 && SourceTakesLoop(*AsMMWaveHdr(h), more)) {
            pos = 0;
            looped = true;
            continue;
          }
          break;
        }
        chunk = std::min<int64_t>(chunk, total - pos);
      }
      if (m_generator) m_generator(h->lpData + filled, pos, static_cast<uint32_t>(chunk));
      filled += static_cast<uint32_t>(chunk);
      pos += chunk;
    }
    h->dwBytesRecorded = filled;
    more = looped || total == kEndless || pos < total;
  }
  void ChainReset() override {
    if (m_rules.rewindOnReset) Rewind();
    TMMDSPComponent::ChainReset();
  }
  void ChainStop() override {
    if (failStop) throw EMMError("source could not stop");
    TMMDSPComponent::ChainStop();
  }

  // Main thread: waits until the pull numbered stallAt has begun to stall;
  // Release lets it go on.
  void WaitStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_stalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

  int64_t total = 0;               // bytes in the stream, or kEndless
  std::atomic<int64_t> pos{0};     // stream offset of the next byte
  std::atomic<int> loads{0};       // pulls
  int stallAt = -1;                // this pull waits for Release
  int failAt = -1;                 // this pull delivers nothing but says more follows
  bool failStop = false;           // ChainStop throws

 private:
  void Stall() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stalled = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_released; });
  }

  std::vector<uint8_t> m_format;
  Generator m_generator;
  uint32_t m_perCall = UINT32_MAX;
  SourceRules m_rules;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stalled = false;
  bool m_released = false;
};

// The pattern stream, `total` bytes or endless, looping by the loop rule and
// rewound by a chain reset, as a file source behaves.
class PatternSource : public FakeSource {
 public:
  explicit PatternSource(int64_t totalBytes = kEndless)
      : FakeSource(Pattern(), totalBytes, SourceRules{.loops = true, .rewindOnReset = true}) {}
};

// The end of a chain: remembers the headers that reached it through
// BufferReady and their data, under `mutex` (the device's thread passes them
// on).
class RecordingSink : public TMMDSPComponent {
 public:
  bool HasLinkProperty(const std::string& name) const override { return name == "Input"; }
  void BufferReady(PWaveHdr hdr) override {
    std::lock_guard<std::mutex> guard(mutex);
    headers.push_back(hdr);
    data.emplace_back(hdr->lpData, hdr->lpData + hdr->dwBytesRecorded);
  }
  // All bytes received, in order.
  std::vector<uint8_t> Received() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<uint8_t> all;
    for (const auto& d : data) all.insert(all.end(), d.begin(), d.end());
    return all;
  }
  // The most bytes one buffer held.
  size_t Largest() {
    std::lock_guard<std::mutex> guard(mutex);
    size_t most = 0;
    for (const auto& d : data) most = std::max(most, d.size());
    return most;
  }

  std::mutex mutex;
  std::vector<PWaveHdr> headers;
  std::vector<std::vector<char>> data;
};

}  // namespace testsupport
