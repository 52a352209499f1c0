// Playing must not allocate per piece: this program counts the allocations
// the test thread makes through operator new. A program of its own, since it
// replaces the global allocation functions. Under the sanitizers the count is
// not taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "display/DisplayTestUtil.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "support/CountingNew.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CUEWELL_COUNT_ALLOCATIONS 0
#else
#define CUEWELL_COUNT_ALLOCATIONS 1
#endif

using testsupport::t_allocations;
using testsupport::t_countAllocations;

namespace {

TEST(DisplayAllocation, PiecesAllocateNothing) {
  if (!CUEWELL_COUNT_ALLOCATIONS) GTEST_SKIP() << "sanitizers keep their own operator new";
  TMMLevel level;
  disptest::SlotMeterSettings(level);
  TMMMemorySurface levelSurface(145, 15);
  level.SetSurface(&levelSurface);
  TMMLight light;
  light.SetBounds(0, 0, 345, 90);
  light.SetBitLength(b16Bit);
  light.SetMode(mStereo);
  light.SetKind(lkSphere);
  light.SetDecayMode(dmUniform);
  light.SetDecay(4);
  TMMMemorySurface lightSurface(345, 90);
  light.SetSurface(&lightSurface);
  std::vector<int16_t> pcm(44100 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 2654435761u) >> 17);

  t_countAllocations = true;
  const long before = t_allocations;
  const int64_t framesBefore = levelSurface.PresentCount() + lightSurface.PresentCount();
  for (size_t at = 0; at + 512 <= pcm.size(); at += 256) {
    level.ProcessData(&pcm[at]);
    light.ProcessData(&pcm[at]);
  }
  const long allocations = t_allocations - before;
  {
    auto probe = std::make_unique<int>(1);  // the counter does count
    EXPECT_EQ(t_allocations, before + allocations + 1);
  }
  t_countAllocations = false;
  EXPECT_GT(levelSurface.PresentCount() + lightSurface.PresentCount(), framesBefore + 100);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
