// MPEG data in WAVE files (format tags 0x0050, 0x0055) as ffmpeg and other
// tools write them, played by the wave class: against mpg123's decode of the
// same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sources/MMAudio.h"
#include "support/MpegFixtures.h"

using namespace mpegtest;

namespace {

std::vector<int16_t> PlayAll(TMMAudioFile& a) {
  std::vector<int16_t> out, buf(2048);
  for (int guard = 0; guard < 100000; ++guard) {
    bool more = false;
    const int32_t n = a.ReadBuffer(buf.data(), 4096, more);
    if (!more && n == 4) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
    if (!more) break;
  }
  return out;
}

int Peak(const std::vector<int16_t>& s) {
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
  return peak;
}

// The MPEG library is not found while it lives.
struct NoLibrary {
  NoLibrary() {
    UnloadMpegLibrary();
    SetMpegLibraryName("/nonexistent/MMMPEG32.DLL");
  }
  ~NoLibrary() {
    UnloadMpegLibrary();
    SetMpegLibraryName("MMMPEG32.DLL");
  }
};

}  // namespace

// The data of these files is not a whole number of the header's blocks: the
// last frame plays whole and the sound ends cleanly, without the noise a cut
// frame decodes to.
TEST(MpegInWave, EveryFramePlaysAndTheEndIsClean) {
  auto& fx = Fixtures::Get();
  const std::vector<std::string> files = {
      fx.Mp2InWave(), fx.MpegInWave(), fx.InWave("mono-mp2-in-wave.wav", fx.TwolameMono()),
      fx.InWave("twolame-in-wave.wav", fx.Mp2()), fx.Ffmpeg("mono-ffmpeg.wav", "-ac 1 -c:a mp2 -b:a 96k -f wav")};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    const Pcm& ref = fx.Reference(file);
    ASSERT_GT(ref.Frames(), 44100u);
    const size_t ramp = 44u * static_cast<size_t>(ref.channels);
    {
      TMMAudioFile a;
      a.SetFileName(file);
      ASSERT_EQ(a.FileType(), ftWave);
      a.OpenChain(4096);
      a.StartChain();
      const auto out = PlayAll(a);
      ASSERT_EQ(out.size(), ref.samples.size());
      EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(ramp), out.end(), ref.samples.begin() + static_cast<long>(ramp)));
    }
    {
      // Without the library the codec manager decodes it: the same sound,
      // no louder at the end than the music.
      NoLibrary none;
      TMMAudioFile a;
      a.SetFileName(file);
      a.OpenChain(4096);
      a.StartChain();
      const auto out = PlayAll(a);
      EXPECT_NEAR(double(out.size()), double(ref.samples.size()), 1152.0 * ref.channels);
      EXPECT_LE(Peak(out), Peak(ref.samples) + 2000);
      const size_t tail = std::min(out.size(), size_t{4608} * static_cast<size_t>(ref.channels));
      EXPECT_LE(Peak(std::vector<int16_t>(out.end() - static_cast<long>(tail), out.end())), Peak(ref.samples));
    }
  }
}

// A seek starts at the frame asked for, as in the same bytes named .mp3.
TEST(MpegInWave, SeeksAreExact) {
  auto& fx = Fixtures::Get();
  for (const std::string& file : {fx.MpegInWave(), fx.Mp2InWave()}) {
    SCOPED_TRACE(file);
    const Pcm& ref = fx.Reference(file);
    TMMAudioFile a;
    a.SetFileName(file);
    ASSERT_EQ(a.FileType(), ftWave);
    a.OpenChain(4096);
    a.StartChain();
    // 1000 ms is frame 38 (38.28 rounded), which starts at 993 ms.
    a.SetPosition(1000);
    EXPECT_EQ(a.FileSource()->Position(), 993);
    std::vector<int16_t> buf(2304);
    bool more = false;
    ASSERT_EQ(a.ReadBuffer(buf.data(), 4608, more), 4608);
    const size_t ramp = 88;
    EXPECT_TRUE(std::equal(buf.begin() + ramp, buf.end(), ref.samples.begin() + 38 * 1152 * 2 + static_cast<long>(ramp)))
        << "the decode at frame 38";
  }
}
