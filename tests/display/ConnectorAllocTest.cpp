// While playing, the main thread's work for the displays (pump cycles, the
// hand-out, OnTrigger, the timer ticks) allocates nothing. Counted by
// replacing the global allocation functions for the calling thread only.
#include <gtest/gtest.h>

#include "display/ConnectorDoubles.h"
#include "engine/output/MMWavOut.h"
#include "support/CountingNew.h"

using testsupport::t_allocations;
using testsupport::t_countAllocations;

namespace {

using namespace conntest;

// Counts and nothing else, so that it allocates nothing itself.
class CountingDisplay : public TMMDisplayClient {
 public:
  explicit CountingDisplay(int32_t bytes) : bpu(bytes) {}
  int32_t BytesPerUpdate() override { return bpu; }
  void SetWaveFormat(const WAVEFORMATEX*) override {}
  void ProcessData(const void* data) override {
    sum += static_cast<const uint8_t*>(data)[0];
    ++pieces;
  }
  void ResetDisplay() override {}
  int32_t bpu;
  int pieces = 0;
  unsigned sum = 0;
};

class ConnectorAlloc : public ConnectorFixture {};

TEST_F(ConnectorAlloc, PlayingAllocatesNothingOnTheMainThread) {
  cp::SetWaveOutBackend("null");
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  TMMConnector c1, c2;
  wo.SetCallBackMode(cmThread);
  wo.SetBufferSize(4096);
  wo.SetInput(&src);
  wo.SetOutput(&c1);
  c1.SetOutput(&c2);
  const WAVEFORMATEX f = Stereo16();
  src.SetWaveFormat(&f);
  CountingDisplay master(200), slot(200), light1(512), light2(512);
  c1.SetLevel(0, &master);
  c1.SetLevel(1, &slot);
  c1.SetLight(0, &light1);
  c1.SetLight(1, &light2);
  c2.SetLevel(0, &master);
  int triggers = 0;
  c1.OnTrigger = [&](TMMConnector*) { ++triggers; };
  wo.Start();
  ASSERT_TRUE(Pump([&] { return slot.pieces >= 100; }));  // warmed up: the queue has its working size

  const int from = slot.pieces, triggersFrom = triggers;
  auto done = [&] { return slot.pieces >= from + 300; };
  const std::function<bool()> until(done);
  t_allocations = 0;
  t_countAllocations = true;
  const bool reached = Pump(until);
  t_countAllocations = false;
  ASSERT_TRUE(reached);
  wo.Close();
  EXPECT_EQ(t_allocations, 0) << "over " << (slot.pieces - from) << " pieces and " << (triggers - triggersFrom)
                              << " cycles";
  EXPECT_GT(light1.pieces, 100);
  EXPECT_EQ(light1.pieces, light2.pieces);
}

}  // namespace
