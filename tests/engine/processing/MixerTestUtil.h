#pragma once
// Helpers of the mixer and volume tests: a buffer header with its data area,
// and a source that delivers a fixed pattern in a chosen format.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"

namespace mixtest {

struct Buffer {
  explicit Buffer(uint32_t size) : mem((sizeof(TMMWaveHdr) + size + 7) / 8), capacity(size) {
    hdr()->wh.lpData = reinterpret_cast<char*>(hdr() + 1);
  }
  TMMWaveHdr* hdr() { return reinterpret_cast<TMMWaveHdr*>(mem.data()); }
  PWaveHdr wh() { return &hdr()->wh; }
  int16_t* samples() { return reinterpret_cast<int16_t*>(hdr()->wh.lpData); }
  // One pull: capacity offered, nothing recorded, MoreBuffers false.
  uint32_t Fill(TMMDSPComponent& c, bool& more) {
    hdr()->wh.dwBufferLength = capacity;
    hdr()->wh.dwBytesRecorded = 0;
    more = false;
    c.BufferLoad(wh(), more);
    return hdr()->wh.dwBytesRecorded;
  }
  std::vector<uint64_t> mem;
  uint32_t capacity;
};

// Delivers `total` bytes of a repeated 16-bit value (or byte) in its format,
// at most `perCall` bytes a call; MoreBuffers false with the last data.
class PatternSource : public TMMDSPComponent {
 public:
  PatternSource(uint16_t bits, uint16_t channels, uint32_t rate, int16_t value, int64_t total,
                uint32_t perCall = 0xFFFFFFFFu)
      : value_(value), total_(total), perCall_(perCall) {
    WAVEFORMATEX f{};
    MakePCMFormat(f, bits, channels, rate);
    SetWaveFormat(&f);
  }
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr h, bool& more) override {
    ++loads;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>({h->dwBufferLength, perCall_, total_ - sent}));
    if (WaveFormat()->wBitsPerSample == 16) {
      for (uint32_t i = 0; i + 1 < n; i += 2) std::memcpy(h->lpData + i, &value_, 2);
    } else {
      std::memset(h->lpData, static_cast<uint8_t>(value_), n);
    }
    h->dwBytesRecorded = n;
    sent += n;
    more = sent < total_;
  }
  int64_t sent = 0;
  int loads = 0;

 private:
  int16_t value_;
  int64_t total_;
  uint32_t perCall_;
};

// Delivers the given bytes once per pull, in its format.
class BytesSource : public TMMDSPComponent {
 public:
  BytesSource(uint16_t bits, uint16_t channels, uint32_t rate, std::string bytes) : bytes_(std::move(bytes)) {
    WAVEFORMATEX f{};
    MakePCMFormat(f, bits, channels, rate);
    SetWaveFormat(&f);
  }
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr h, bool& more) override {
    const uint32_t n = std::min<uint32_t>(h->dwBufferLength, static_cast<uint32_t>(bytes_.size()));
    std::memcpy(h->lpData, bytes_.data(), n);
    h->dwBytesRecorded = n;
    more = true;
  }

 private:
  std::string bytes_;
};

}  // namespace mixtest
