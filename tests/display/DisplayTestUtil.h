#pragma once
// Helpers of the display tests: the player's meter settings, PCM pieces, and
// pictures compared with the goldens in tests/display/data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/MMDIBCv.h"
#include "display/MMLevel.h"
#include "display/MMMemSurface.h"
#include "support/PlayerDisplaySettings.h"
#include "support/WaveTestUtil.h"

namespace disptest {

// The player's slot meter (145 x 15) and master meter (417 x 16).
using playerdisplays::MasterMeterSettings;
using playerdisplays::SlotMeterSettings;

// Interleaved 16-bit stereo frames with left and right set to constants.
inline std::vector<int16_t> StereoPiece(int frames, int16_t left, int16_t right) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    v[static_cast<size_t>(i) * 2] = left;
    v[static_cast<size_t>(i) * 2 + 1] = right;
  }
  return v;
}

// tests/display/data (the test data root is tests/data).
inline std::string GoldenFolder() {
  return (std::filesystem::path(CUEWELL_TEST_DATA).parent_path() / "display" / "data").string();
}

// Compares the surface's picture (indices and colour table) with the golden
// BMP name in tests/display/data. With CUEWELL_WRITE_GOLDENS set to a folder
// the picture is written there instead (to make a golden once, then look at
// it). On a mismatch the picture is saved beside the temporary folder's path
// printed in the failure.
inline void ExpectGolden(const TMMMemorySurface& surface, const std::string& name) {
  if (const char* out = std::getenv("CUEWELL_WRITE_GOLDENS")) {
    ASSERT_TRUE(surface.SaveIndexedBMP(std::string(out) + "/" + name));
    return;
  }
  TMMBitmap golden;
  ASSERT_TRUE(LoadBMP(GoldenFolder() + "/" + name, golden)) << name;
  ASSERT_EQ(golden.Width, surface.Width());
  ASSERT_EQ(golden.Height, surface.Height());
  const bool samePixels = golden.Pixels == surface.Indices();
  const bool sameTable = golden.Colors == surface.LastColorTable();
  if (!samePixels || !sameTable) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("cuewell-actual-" + name)).string();
    surface.SaveIndexedBMP(path);
    ADD_FAILURE() << name << " differs (pixels " << samePixels << ", palette " << sameTable
                  << "); the picture drawn is in " << path;
  }
}

}  // namespace disptest
