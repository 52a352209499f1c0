// Every codec cart through the audio file component, each started three times
// in a row as a slot starts it (a fresh load each time), against ffmpeg's
// decode of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/sources/MMACM.h"
#include "engine/sources/MMAudio.h"
#include "support/CodecCarts.h"
#include "support/TempDir.h"
#include "support/WaveTestUtil.h"

namespace {

using codeccarts::Reference;

// A slot's start: the component emptied, loaded afresh and enabled, its
// chain opened and started; then every buffer until the data ends. The
// message of a failure, or "".
std::string PlayOnce(TMMAudioFile& a, const std::string& file, std::vector<int16_t>& out) {
  out.clear();
  try {
    a.SetEnabled(false);
    a.SetFileName("");
    a.SetFileName(file);
    a.SetEnabled(true);
    a.OpenChain(4096);
    a.StartChain();
    std::vector<int16_t> buf(2048);
    for (int guard = 0; guard < 100000; ++guard) {
      bool more = false;
      const int32_t n = a.ReadBuffer(buf.data(), 4096, more);
      if (!more && n == 4) break;  // the end's filler
      out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
      if (!more) break;
    }
    a.StopChain();
    a.CloseChain();
    return "";
  } catch (const EMMError& e) {
    a.CloseChain();
    return e.what();
  }
}

// ours against the reference decode; the first millisecond is the
// component's ramp up from silence.
void Compare(const codeccarts::Cart& c, const std::vector<int16_t>& ours, const std::vector<int16_t>& ref) {
  const size_t ch = size_t(c.channels);
  const size_t ramp = size_t(c.rate / 1000) * ch;
  const size_t slack = size_t(c.slack) * ch;
  if (c.reference == Reference::kExact) {
    ASSERT_EQ(ours.size() / ch, ref.size() / ch) << "frames";
  } else {
    ASSERT_NEAR(double(ours.size() / ch), double(ref.size() / ch), c.slack) << "frames";
  }
  const size_t common = std::min(ours.size(), ref.size()) - std::min(std::min(ours.size(), ref.size()), slack);
  ASSERT_GT(common, ramp);
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < common; ++i) {
    const bool ok = i < ramp ? std::abs(int(ours[i])) <= std::abs(int(ref[i])) : ours[i] == ref[i];
    if (!ok && differ++ == 0) first = i;
  }
  EXPECT_EQ(differ, 0u) << "first at frame " << first / ch;
}

}  // namespace

TEST(CodecCarts, EveryCodecStartsEveryTimeAndMatchesTheReference) {
  ASSERT_TRUE(AcmInitialize());
  // One component for the whole table, as one slot: each cart follows the
  // one before, whatever that left behind.
  TMMAudioFile a;
  for (const auto& c : codeccarts::Carts()) {
    SCOPED_TRACE(c.name);
    const std::string path = codeccarts::Make(c);
    ASSERT_FALSE(path.empty()) << "could not make the cart";
    const std::vector<int16_t> ref = codeccarts::ReferenceDecode(c, path);
    ASSERT_FALSE(ref.empty());
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      std::vector<int16_t> ours;
      ASSERT_EQ(PlayOnce(a, path, ours), "");
      ASSERT_TRUE(a.WaveFormat() != nullptr);
      EXPECT_EQ(a.WaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
      EXPECT_EQ(a.WaveFormat()->nChannels, c.channels);
      EXPECT_EQ(int(a.WaveFormat()->nSamplesPerSec), c.rate);
      Compare(c, ours, ref);
    }
  }
}

// IMA ADPCM blocks whose step index is out of range: the decoder rejects
// every one. Too short for the rule of five empty chunks, such a cart used
// to end at once as if it had played; it is refused, at every start.
TEST(CodecCarts, ACartNothingOfWhichDecodesIsRefusedEveryTime) {
  ASSERT_TRUE(AcmInitialize());
  testsupport::TempDir dir("cuewell-carts");
  const std::string path = dir.File("bad-ima.wav");
  std::string fmt = wavetest::FmtBody(0x11, 1, 8000, 4055, 256, 4, 20, 2);
  fmt[18] = char(505 & 0xFF);  // samples per block
  fmt[19] = char(505 >> 8);
  std::string block(256, '\x11');
  block[2] = char(0xFF);  // step index
  block[3] = 0;
  std::string data;
  for (int i = 0; i < 4; ++i) data += block;
  wavetest::WriteFile(path, wavetest::Riff("WAVE", wavetest::Chunk("fmt ", fmt) + wavetest::Chunk("data", data)));
  TMMAudioFile a;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::vector<int16_t> ours;
    EXPECT_EQ(PlayOnce(a, path, ours), "Unable to convert to destination format");
    EXPECT_TRUE(ours.empty());
  }
}
