#pragma once
// What the chain tests pull with and from: a buffer header with its data area,
// as a device hands it out, and a source double whose stream of bytes comes
// from a generator (a constant, a ramp, a block of bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"

namespace testsupport {

inline WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

// A TMMWaveHdr with `capacity` bytes of data directly behind it (8-byte
// aligned, as the device's buffers are).
class Buffer {
 public:
  explicit Buffer(uint32_t capacity) : mem_((sizeof(TMMWaveHdr) + capacity + 7) / 8), capacity_(capacity) {
    hdr()->wh.lpData = reinterpret_cast<char*>(hdr() + 1);
  }
  TMMWaveHdr* hdr() { return reinterpret_cast<TMMWaveHdr*>(mem_.data()); }
  PWaveHdr wh() { return &hdr()->wh; }
  int16_t* samples() { return reinterpret_cast<int16_t*>(hdr()->wh.lpData); }
  uint32_t capacity() const { return capacity_; }
  // One pull: the capacity offered, nothing recorded, not looped, MoreBuffers
  // false. Returns the bytes recorded.
  uint32_t Fill(TMMDSPComponent& c, bool& more) {
    hdr()->wh.dwBufferLength = capacity_;
    hdr()->wh.dwBytesRecorded = 0;
    hdr()->Looped = 0;
    more = false;
    c.BufferLoad(wh(), more);
    return hdr()->wh.dwBytesRecorded;
  }
  std::string Data() { return std::string(hdr()->wh.lpData, hdr()->wh.dwBytesRecorded); }

 private:
  std::vector<uint64_t> mem_;
  uint32_t capacity_;
};

// Writes n bytes of the stream, starting at stream offset `at`, to dst.
using Generator = std::function<void(char* dst, int64_t at, uint32_t n)>;

// A repeated 16-bit value (little-endian), or a repeated byte for 8 bits.
inline Generator Constant(uint16_t bits, int16_t value) {
  return [bits, value](char* dst, int64_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      dst[i] = bits == 8 ? static_cast<char>(value)
                         : static_cast<char>(((at + i) & 1) ? (value >> 8) & 0xFF : value & 0xFF);
  };
}
// 16-bit samples 0, 1, 2, ... (wrapping), so every sample differs.
inline Generator Ramp16() {
  return [](char* dst, int64_t at, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const auto v = static_cast<uint16_t>((at + i) / 2);
      dst[i] = static_cast<char>(((at + i) & 1) ? v >> 8 : v & 0xFF);
    }
  };
}
// The given bytes, over and over.
inline Generator Bytes(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](char* dst, int64_t at, uint32_t n) {
    for (uint32_t i = 0; i < n && !bytes.empty(); ++i) dst[i] = static_cast<char>(bytes[(at + i) % bytes.size()]);
  };
}
inline Generator Bytes(const std::string& bytes) { return Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

// A source (only an Output link) in a fixed format. Each pull gets up to
// PerCall bytes of its generator's stream; once Total bytes are out (never,
// for kEndless) it says no more follows. Runs on the pulling thread.
class FakeSource : public TMMDSPComponent {
 public:
  static constexpr int64_t kEndless = -1;

  FakeSource(const WAVEFORMATEX& format, Generator generator, int64_t total = kEndless,
             uint32_t perCall = UINT32_MAX)
      : generator_(std::move(generator)), total_(total), perCall_(perCall) {
    SetWaveFormat(&format);
  }
  // A format record with extra bytes (a codec's, or WAVE_FORMAT_EXTENSIBLE)
  // and its data, played once from the start.
  FakeSource() = default;
  void Play(std::vector<uint8_t> format, const std::vector<uint8_t>& data) {
    format.resize(std::max<size_t>(format.size(), sizeof(WAVEFORMATEX)));
    format_ = std::move(format);
    generator_ = Bytes(data);
    total_ = static_cast<int64_t>(data.size());
    Rewind();
    SetWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(format_.data()));
  }
  void Rewind() { sent = 0; }
  void SetPerCall(uint32_t value) { perCall_ = value; }

  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr h, bool& more) override {
    ++loads;
    uint64_t n = std::min<uint64_t>(h->dwBufferLength, perCall_);
    if (total_ != kEndless) n = std::min<uint64_t>(n, static_cast<uint64_t>(std::max<int64_t>(total_ - sent, 0)));
    if (n > 0 && generator_) generator_(h->lpData, sent, static_cast<uint32_t>(n));
    h->dwBytesRecorded = static_cast<uint32_t>(n);
    sent += static_cast<int64_t>(n);
    more = total_ == kEndless || sent < total_;
  }

  int64_t sent = 0;  // bytes delivered since the last rewind
  int loads = 0;     // pulls

 private:
  std::vector<uint8_t> format_;
  Generator generator_;
  int64_t total_ = 0;
  uint32_t perCall_ = UINT32_MAX;
};

}  // namespace testsupport
