#pragma once
// Doubles for the connector tests: a display that records what it is given
// (the pattern source, the buffer header and the sink come from the support
// folder), and a fixture that runs the main-thread message loop until an
// event.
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
#include "support/MainLoop.h"
#include "support/SourceDoubles.h"

namespace conntest {

namespace cp = cuewell::platform;

using testsupport::Buffer;
using testsupport::Pattern;
using testsupport::PatternByte;
using testsupport::RecordingSink;
// Delivers the pattern endlessly (or `total` bytes); runs on the pulling thread.
using testsupport::PatternSource;

inline WAVEFORMATEX Stereo16(uint32_t rate = 44100) { return testsupport::Pcm(16, 2, rate); }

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
      lateness.push_back(source->TimeSource().NowMicroseconds() - playAt);
    }
    if (keepData) m_data.insert(m_data.end(), p, p + bpu);
    if (onPiece) onPiece();
  }
  void ResetDisplay() override { ++resets; }

  const std::vector<uint8_t>& Data() const { return m_data; }

  int32_t bpu;
  bool keepData = false;
  bool rejectFormats = false;
  TMMConnector* source = nullptr;  // for offsets, stamps and lateness (by its clock)
  std::function<void()> onPiece;
  int pieces = 0;
  int resets = 0;
  std::vector<WAVEFORMATEX> formats;
  std::vector<int32_t> offsets;
  std::vector<int64_t> stamps;
  std::vector<int64_t> lateness;  // microseconds after the piece's play time

 private:
  std::vector<uint8_t> m_data;
};

class ConnectorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cp::SetMainThread();
    cp::SetExceptionHook(testsupport::CollectErrors(errors, errorMutex));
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
    return testsupport::PumpUntil(done, timeoutMs);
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

  std::mutex errorMutex;
  std::vector<std::string> errors;
};

}  // namespace conntest
