// cuewell-play end to end with the FFmpeg file class's formats and with
// --normalize: what the device records is the file's whole sound, and a
// quiet and a loud cart come out at the target loudness (measured by
// ffmpeg's own EBU R128 meter), the second time from the stored measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

#include "support/CodecCarts.h"
#include "tools/PlayerRun.h"

namespace {

using codeccarts::RunTool;

// ffmpeg's integrated loudness of a file (LUFS); NaN when it cannot tell.
double FfmpegLufs(const std::string& file) {
  const std::string log = file + ".r128.txt";
  // In a group: RunTool sends the group's output away, not the log.
  if (!RunTool("(ffmpeg -hide_banner -nostats -i '" + file + "' -af ebur128 -f null - 2>'" + log + "')")) return NAN;
  const std::string text = testsupport::ReadFile(log);
  std::smatch m;
  const std::regex summary("Integrated loudness:\\s*I:\\s*(-?[0-9.]+) LUFS");
  return std::regex_search(text, m, summary) ? std::stod(m[1]) : NAN;
}

// Frames of a WAVE file by sox.
long Frames(const std::string& file) {
  const std::string out = file + ".frames.txt";
  if (!RunTool("(soxi -s '" + file + "' >'" + out + "')")) return -1;
  return std::stol("0" + testsupport::ReadFile(out));
}

}  // namespace

TEST(CuewellPlayFormats, QuietAndLoudCartsPlayWholeAndReachTheTarget) {
  testsupport::TempDir dir("cuewell-play-formats");
  const std::string folder = dir.Path().string();
  const std::string registry = dir.File("registry.sqlite");
  struct Cart {
    const char* name;
    const char* volume;  // of the source, a tone with noise at about -21 LUFS
    const char* encode;
  };
  const Cart carts[] = {{"quiet.flac", "-19dB", "-c:a flac"}, {"loud.opus", "+12dB", "-c:a libopus -b:a 160k"}};
  for (const Cart& c : carts) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    ASSERT_TRUE(RunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=700:sample_rate=44100:duration=4 -f lavfi -i "
                        "anoisesrc=c=pink:a=0.03:r=44100:d=4 -filter_complex amix=inputs=2:normalize=0,volume=" +
                        std::string(c.volume) + " -ac 2 " + c.encode + " '" + path + "'"));
    // Plain: the whole sound (4 s at the chain's 44.1 kHz) and less than a
    // buffer more.
    const std::string plain = dir.File(std::string(c.name) + ".plain.wav");
    playrun::Run r = playrun::CuewellPlay(folder, "'" + path + "'", "file:" + plain + ":fast", registry);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(Frames(plain), 4 * 44100 - 64);
    EXPECT_LT(Frames(plain), 4 * 44100 + 1024);
    for (const int run : {1, 2}) {
      const std::string out = dir.File(std::string(c.name) + ".norm" + std::to_string(run) + ".wav");
      r = playrun::CuewellPlay(folder, "--normalize -18 '" + path + "'", "file:" + out + ":fast", registry);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(r.err.find("LUFS"), std::string::npos) << r.err;
      EXPECT_NEAR(FfmpegLufs(out), -18.0, 1.0) << "run " << run << ": " << r.err;
    }
  }
}

TEST(CuewellPlayFormats, ADamagedFileIsNamedAndTheRestStillPlays) {
  testsupport::TempDir dir("cuewell-play-formats");
  const std::string folder = dir.Path().string();
  const std::string good = dir.File("good.ogg");
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=500:duration=1 -c:a libvorbis '" + good + "'"));
  testsupport::WriteFile(dir.File("bad.flac"), "fLaC but nothing else");
  const playrun::Run r =
      playrun::CuewellPlay(folder, "bad.flac good.ogg", "file:" + dir.File("out.wav") + ":fast", dir.File("reg.sqlite"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("bad.flac"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("good.ogg"), std::string::npos) << r.out;
}
