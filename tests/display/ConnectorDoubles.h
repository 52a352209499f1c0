#pragma once
// Doubles for the connector tests: a display that records what it is given,
// a source of a known pattern, a sink that records the buffers passed on, and
// a fixture that runs the main-thread message loop until an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "display/MMConect.h"
#include "engine/core/MMComponent.h"
#include "engine/core/MMUtils.h"
#include "engine/core/MMWaveFormat.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"

namespace conntest {

namespace cp = cuewell::platform;

// The byte at absolute stream position k of the pattern.
inline uint8_t PatternByte(int64_t k) { return static_cast<uint8_t>((k * 13 + k / 509) & 0xFF); }

inline WAVEFORMATEX Stereo16(uint32_t rate = 44100) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, rate);
  return f;
}

// A display that records every call. Main thread only. It can copy the
// pieces it is given, note the time each one arrived relative to its play
// time, and run a hook per piece.
class RecordingDisplay : public TMMComponent, public TMMDisplayClient {
 public:
  explicit RecordingDisplay(int32_t bytesPerUpdate, TMMComponent* owner = nullptr)
      : TMMComponent(owner), bpu(bytesPerUpdate) {}

  int32_t BytesPerUpdate() override { return bpu; }
  void SetWaveFormat(const WAVEFORMATEX* format) override {
    if (rejectFormats) throw EMMError("Invalid WaveFormat");
    formats.push_back(*format);
  }
  void ProcessData(const void* data) override {
    const auto* p = static_cast<const uint8_t*>(data);
    ++pieces;
    if (source) {
      offsets.push_back(static_cast<int32_t>(p - source->DisplayData()));
      stamps.push_back(source->ArrivalStamp());
      const WAVEFORMATEX* f = source->DisplayFormat();
      const int64_t playAt = source->ArrivalStamp() + static_cast<int64_t>(offsets.back()) * 1000000 /
                                                          static_cast<int64_t>(f->nAvgBytesPerSec);
      lateness.push_back(MicrosecondClock() - playAt);
    }
    if (keepData) data_.insert(data_.end(), p, p + bpu);
    if (onPiece) onPiece();
  }
  void ResetDisplay() override { ++resets; }

  const std::vector<uint8_t>& Data() const { return data_; }

  int32_t bpu;
  bool keepData = false;
  bool rejectFormats = false;
  TMMConnector* source = nullptr;  // for offsets, stamps and lateness
  std::function<void()> onPiece;
  int pieces = 0;
  int resets = 0;
  std::vector<WAVEFORMATEX> formats;
  std::vector<int32_t> offsets;
  std::vector<int64_t> stamps;
  std::vector<int64_t> lateness;  // microseconds after the piece's play time

 private:
  std::vector<uint8_t> data_;
};

// Delivers the pattern endlessly (or `total` bytes); runs on the pulling thread.
class PatternSource : public TMMDSPComponent {
 public:
  explicit PatternSource(int64_t totalBytes = -1) : total(totalBytes) {}
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    uint32_t n = hdr->dwBufferLength;
    if (total >= 0) n = static_cast<uint32_t>(std::min<int64_t>(n, total - pos));
    for (uint32_t i = 0; i < n; ++i) hdr->lpData[i] = static_cast<char>(PatternByte(pos + i));
    pos += n;
    hdr->dwBytesRecorded = n;
    more = total < 0 || pos < total;
  }
  void ChainReset() override { pos = 0; }
  int64_t total;
  std::atomic<int64_t> pos{0};
};

// The end of a chain: remembers the headers that reached it and their data.
class RecordingSink : public TMMDSPComponent {
 public:
  bool HasLinkProperty(const std::string& name) const override { return name == "Input"; }
  void BufferReady(PWaveHdr hdr) override {
    std::lock_guard<std::mutex> guard(mutex);
    headers.push_back(hdr);
    data.emplace_back(hdr->lpData, hdr->lpData + hdr->dwBytesRecorded);
  }
  std::mutex mutex;
  std::vector<PWaveHdr> headers;
  std::vector<std::vector<char>> data;
};

// A buffer header with its data behind it, as the output device makes them.
struct OwnedHeader {
  explicit OwnedHeader(uint32_t capacity) : block(sizeof(TMMWaveHdr) + capacity, 0) {
    hdr()->wh.lpData = WaveHdrData(hdr());
    hdr()->wh.dwBufferLength = capacity;
  }
  TMMWaveHdr* hdr() { return reinterpret_cast<TMMWaveHdr*>(block.data()); }
  PWaveHdr wh() { return &hdr()->wh; }
  // Fills n bytes of the pattern from stream position `from`.
  void Fill(uint32_t n, int64_t from) {
    for (uint32_t i = 0; i < n; ++i) hdr()->wh.lpData[i] = static_cast<char>(PatternByte(from + i));
    hdr()->wh.dwBytesRecorded = n;
  }
  std::vector<char> block;  // new[] storage: aligned for the header
};

class ConnectorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cp::SetMainThread();
    cp::SetExceptionHook([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        errors.push_back(ex.what());
      }
    });
  }
  void TearDown() override {
    // Let the pump of any connector still triggering run out.
    Pump([] { return TMMConnector::MessageDrivenCount() == 0; }, 2000);
    cp::ProcessMessages();
    cp::SetExceptionHook(nullptr);
    cp::SetWaveOutBackend("");
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  // Main thread: handles messages until done() holds or timeoutMs passed.
  bool Pump(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      cp::WaitAndProcessMessages(5);
    }
    return true;
  }
  // A connector made ready as the output device would: format, buffer size,
  // opened and started; its start message handled.
  void StartDirect(TMMConnector& c, const WAVEFORMATEX& f, int32_t bufferSize = 4096) {
    c.SetWaveFormat(&f);
    c.SetBufferSize(bufferSize);
    c.ChainOpen();
    c.ChainStart();
    cp::ProcessMessages();
  }

  std::vector<std::string> errors;
};

}  // namespace conntest
