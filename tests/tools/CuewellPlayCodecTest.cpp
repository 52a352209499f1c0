// cuewell-play end to end with every codec cart, each given three times in a
// row on one command line: every start plays, and what the device records is
// the independent decode, three times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/CodecCarts.h"
#include "tools/PlayerRun.h"

namespace {

using codeccarts::Reference;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Where `part` (from its element `from` on) begins in `whole`, searching from
// `at`; npos when it does not.
size_t Find(const std::vector<int16_t>& whole, const std::vector<int16_t>& part, size_t from, size_t at) {
  const auto it = std::search(whole.begin() + long(std::min(at, whole.size())), whole.end(), part.begin() + long(from),
                              part.end());
  return it == whole.end() ? std::string::npos : size_t(it - whole.begin());
}

// 10 ms windows of 44.1 kHz stereo whose level is above -40 dBFS.
size_t LoudWindows(const std::vector<int16_t>& s) {
  size_t n = 0;
  for (size_t w = 0; w + 882 <= s.size(); w += 882) {
    double sum = 0;
    for (size_t i = w; i < w + 882; ++i) sum += double(s[i]) * s[i];
    if (std::sqrt(sum / 882) > 328) ++n;
  }
  return n;
}

}  // namespace

TEST(CuewellPlayCodecs, EveryCodecPlaysThreeTimesInARow) {
  testsupport::TempDir dir("cuewell-play-carts");
  const std::string folder = dir.Path().string();
  for (const auto& c : codeccarts::Carts()) {
    SCOPED_TRACE(c.name);
    const std::string path = codeccarts::Make(c);
    ASSERT_FALSE(path.empty()) << "could not make the cart";
    const std::string file = "'" + path + "'";
    const std::string out = dir.File(std::string(c.name) + "-out.wav");
    const playrun::Run r = playrun::CuewellPlay(folder, file + " " + file + " " + file, "file:" + out + ":fast",
                                                dir.File("registry.sqlite"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, path), 3u) << r.out;
    const std::vector<int16_t> heard = playrun::SoxSamples(out, dir.File("heard.raw"));
    if (c.rate != 44100 || c.channels != 2) {
      // Converted to the chain's 44.1 kHz stereo: three times half a second
      // of tone (a 10 ms window at each edge may fall either way).
      EXPECT_NEAR(double(LoudWindows(heard)), 150.0, 6.0);
      continue;
    }
    // At the chain's own format the decode arrives untouched, after the
    // first millisecond's ramp from silence, three times.
    std::vector<int16_t> ref = codeccarts::ReferenceDecode(c, path);
    ASSERT_GT(ref.size(), size_t(4 * c.slack + 1000));
    if (c.reference == Reference::kFramed) ref.resize(ref.size() - 2 * size_t(c.slack));
    size_t at = 0;
    for (int pass = 1; pass <= 3; ++pass) {
      at = Find(heard, ref, 88, at);
      ASSERT_NE(at, std::string::npos) << "pass " << pass;
      at += ref.size() - 88;
    }
  }
}
