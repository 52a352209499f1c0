// cuewell-play end to end: real files made by sox, played through the whole
// chain into a WAVE file (file:PATH:fast), and every kind of bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/WaveTestUtil.h"
#include "tools/PlayerRun.h"

using namespace wavetest;

namespace {

using Result = playrun::Run;

class CuewellPlay : public ::testing::Test {
 protected:
  // Runs cuewell-play with the output going to out.wav (unless output is
  // given) and a registry of its own; gives up after 60 s.
  Result Play(const std::string& args, const std::string& output = "") {
    return playrun::CuewellPlay(dir.Path().string(), args,
                                output.empty() ? "file:" + dir.File("out.wav") + ":fast" : output,
                                dir.File("registry.sqlite"));
  }
  // The 16-bit stereo samples of a WAVE file, as sox decodes them.
  std::vector<int16_t> Samples(const std::string& wav) { return playrun::SoxSamples(wav, dir.File("samples.raw")); }
  std::string Make(const std::string& name, const std::string& format, double seconds,
                   const std::string& synth = "sine 440 vol 0.5") {
    const std::string path = dir.File(name);
    EXPECT_TRUE(Sox(path, format, seconds, synth)) << name;
    return path;
  }
  TempDir dir;
};

const char* kCD = "-r 44100 -c 2 -b 16 -e signed-integer";
// Every delivery of the audio file component starts with a 1 ms ramp from
// silence: 44 stereo frames at 44.1 kHz.
constexpr size_t kRamp = 88;

// b holds a from at on, its first millisecond ramped up from silence.
bool HoldsAfterRamp(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t at = 0) {
  if (b.size() < at + a.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const int16_t x = a[i], y = b[at + i];
    if (i >= kRamp ? x != y : std::abs(y) > std::abs(x)) return false;
  }
  return true;
}

}  // namespace

TEST_F(CuewellPlay, HelpAndBadCommandLines) {
  Result r = Play("--help");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Usage: cuewell-play [options] FILE..."), std::string::npos);
  EXPECT_NE(r.out.find("--list-devices"), std::string::npos);
  EXPECT_NE(Play("").exitCode, 0);
  EXPECT_NE(Play("--volume 20000 x.wav").exitCode, 0);
  EXPECT_NE(Play("--loop x x.wav").exitCode, 0);
  EXPECT_NE(Play("--bogus x.wav").exitCode, 0);
  r = Play("--list-devices", "null:fast");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(" -1  "), std::string::npos);
}

// The program's libraries come from the system, never from the folder it is
// started in: files there named like them (here: not libraries at all) are
// not looked at, and the dynamic linker tries no relative path.
TEST_F(CuewellPlay, LibrariesAreNeverLookedForInTheCurrentFolder) {
  for (const char* name : {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "libsqlite3.so.0",
                           "libasound.so.2", "libmpg123.so.0"}) {
    testsupport::WriteFile(dir.File(name), "not a library");
  }
  const std::string wav = Make("in.wav", kCD, 0.1);
  const Result help = Play("--help");
  EXPECT_EQ(help.exitCode, 0) << help.err;
  const Result play = Play("in.wav");
  EXPECT_EQ(play.exitCode, 0) << play.err;

  const std::string log = dir.File("ld.log");
  const std::string cmd = "cd '" + dir.Path().string() + "' && LD_DEBUG=libs LD_DEBUG_OUTPUT='" + log + "' '" +
                          CUEWELL_BIN_DIR + "/cuewell-play' --help >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // LD_DEBUG_OUTPUT appends the process id to the name.
  std::string trace;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename().string().starts_with("ld.log")) trace += testsupport::ReadFile(e.path().string());
  ASSERT_NE(trace.find("trying file="), std::string::npos) << "no trace of the dynamic linker";
  for (size_t at = trace.find("trying file="); at != std::string::npos; at = trace.find("trying file=", at + 1)) {
    EXPECT_EQ(trace[at + 12], '/') << trace.substr(at, trace.find('\n', at) - at);
  }
}

// The capture holds the input, then the rest of the buffer that held its end
// (1024 frames of 4096 bytes): nothing more, however fast the device.
constexpr size_t kBufferSamples = 2048;

TEST_F(CuewellPlay, UnityOutputHoldsTheInputThenAtMostOneBuffer) {
  for (const double seconds : {0.1, 1.5}) {
    SCOPED_TRACE(seconds);
    const std::string in = Make("in.wav", kCD, seconds);
    const Result r = Play("in.wav");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(seconds < 1 ? "0:00.100" : "0:01.500"), std::string::npos) << r.out;
    const auto a = Samples(in), b = Samples(dir.File("out.wav"));
    ASSERT_GE(b.size(), a.size());
    EXPECT_TRUE(HoldsAfterRamp(a, b)) << "the samples of in.wav";
    EXPECT_LT(b.size() - a.size(), kBufferSamples) << "then at most one buffer";
    EXPECT_TRUE(std::all_of(b.begin() + static_cast<long>(a.size()), b.end(), [](int16_t s) { return s == 0; }))
        << "of the mixers' silence";
    std::filesystem::remove(dir.File("out.wav"));
  }
}

TEST_F(CuewellPlay, VolumeHalvesAndLoopRepeats) {
  const std::string in = Make("in.wav", kCD, 0.5);
  const auto a = Samples(in);

  Result r = Play("--volume 8192 in.wav");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto b = Samples(dir.File("out.wav"));
  ASSERT_GE(b.size(), a.size());
  int wrong = 0;
  for (size_t i = kRamp; i < a.size(); ++i)
    if (b[i] != static_cast<int16_t>((a[i] * 8192) >> 14)) ++wrong;
  EXPECT_EQ(wrong, 0);

  r = Play("--loop 2 in.wav");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  b = Samples(dir.File("out.wav"));
  ASSERT_GE(b.size(), 3 * a.size());
  // The ramp opens the first pass only: the loop wraps seamlessly.
  EXPECT_TRUE(HoldsAfterRamp(a, b)) << "pass 0";
  for (int pass = 1; pass < 3; ++pass)
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin() + static_cast<long>(pass * a.size()))) << "pass " << pass;
  EXPECT_TRUE(std::all_of(b.begin() + static_cast<long>(3 * a.size()), b.end(), [](int16_t s) { return s == 0; }));
  EXPECT_LT(b.size() - 3 * a.size(), kBufferSamples);
}

TEST_F(CuewellPlay, OtherFormatsAreConvertedWithoutDrift) {
  struct Case {
    const char* name;
    const char* format;
  };
  const std::vector<Case> cases = {
      {"u8-22050.wav", "-r 22050 -c 1 -b 8 -e unsigned-integer"},
      {"s16-48000.wav", "-r 48000 -c 2 -b 16 -e signed-integer"},
      {"ulaw-8000.wav", "-r 8000 -c 1 -e mu-law"},
      {"5.1-48000.wav", "-r 48000 -c 6 -b 16 -e signed-integer"},
      {"7.1-44100.wav", "-r 44100 -c 8 -b 16 -e signed-integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.name, c.format, 2.0, "sine 1000 vol 0.5");
    const Result r = Play(c.name);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto b = Samples(dir.File("out.wav"));
    // The sound lasts two seconds: the last loud frame is near frame 88200.
    int64_t last = -1, crossings = 0, differ = 0;
    for (size_t f = 0; f + 1 < b.size() / 2; ++f) {
      if (std::abs(b[2 * f]) > 1000) last = static_cast<int64_t>(f);
      if (f > 0 && b[2 * (f - 1)] < 0 && b[2 * f] >= 0 && f < 88200) ++crossings;
      if (std::abs(b[2 * f] - b[2 * f + 1]) > 2) ++differ;
    }
    EXPECT_NEAR(static_cast<double>(last), 88200, 100);
    EXPECT_NEAR(static_cast<double>(crossings), 2000, 3) << "1000 Hz for two seconds";
    EXPECT_EQ(differ, 0) << "both channels alike";
  }
}

TEST_F(CuewellPlay, FilesPlayOneAfterAnotherAndBadOnesAreReported) {
  Make("a.wav", kCD, 0.3);
  Make("b.wav", kCD, 0.2);
  WriteFile(dir.File("text.wav"), "no sound in here");
  WriteFile(dir.File("song.mp3"), std::string(1000, '\xff'));
  // Header only, and a format chunk with a zero rate.
  WriteFile(dir.File("cut.wav"), ReadFile(dir.File("a.wav")).substr(0, 20));
  WriteFile(dir.File("zero.wav"),
            Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 0, 0, 4, 16)) + Chunk("data", std::string(400, '\1'))));
  WriteFile(dir.File("alien.wav"),
            Riff("WAVE", Chunk("fmt ", FmtBody(0x7777, 1, 8000, 8000, 1, 8)) + Chunk("data", std::string(400, '\1'))));
  // Named pipes are not files: refused at once, never opened (an open for
  // reading would wait for a writer for ever).
  ASSERT_EQ(0, ::mkfifo(dir.File("pipe.wav").c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(dir.File("pipe.mp3").c_str(), 0600));

  Result r = Play("a.wav b.wav");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("a.wav"), std::string::npos);
  EXPECT_NE(r.out.find("b.wav"), std::string::npos);
  // The device is reopened for each file; the output file holds them both.
  const auto a = Samples(dir.File("a.wav")), b = Samples(dir.File("b.wav"));
  const auto out = Samples(dir.File("out.wav"));
  ASSERT_GE(out.size(), a.size() + b.size());
  EXPECT_TRUE(HoldsAfterRamp(a, out));
  EXPECT_NE(std::search(out.begin() + static_cast<long>(a.size()), out.end(), b.begin() + kRamp, b.end()), out.end())
      << "b.wav follows a.wav";

  struct Bad {
    const char* file;
    const char* message;
  };
  const std::vector<Bad> bad = {
      {"missing.wav", "Error reading wave file"},
      {"text.wav", "This is not a valid Audiofile"},
      {"song.mp3", "This is not a valid Audiofile"},
      {"cut.wav", "This is not a valid Audiofile"},
      {"zero.wav", "This is not a valid Audiofile"},
      {"alien.wav", "Unable to convert to destination format"},
      {"pipe.wav", "This is not a valid Audiofile"},
      {"pipe.mp3", "This is not a valid Audiofile"},
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry.file);
    r = Play(entry.file);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(std::string(entry.message) + ": " + entry.file), std::string::npos) << r.err;
  }
  // A bad file among good ones: the good ones still play, the exit says so.
  r = Play("a.wav text.wav b.wav");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("b.wav"), std::string::npos);
}

TEST_F(CuewellPlay, DeviceThatCannotOpenIsAnError) {
  Make("a.wav", kCD, 0.1);
  Result r = Play("--device 5 a.wav", "null:fast");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Invalid DeviceID: a.wav"), std::string::npos) << r.err;
  r = Play("a.wav", "file:" + dir.File("no/such/folder/out.wav") + ":fast");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("WaveOutOpen:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a.wav"), std::string::npos);
}

// Libraries beyond the everyday ones are opened at their first use: FFmpeg's
// decoders (a module) on the first non-PCM file, libebur128 at the first
// loudness measurement, libjack (with libdb) for a JACK device. A PCM WAVE
// on a plain device loads none of them.
TEST_F(CuewellPlay, LibrariesAreLoadedOnlyWhenTheyAreUsed) {
  Make("pcm.wav", kCD, 0.1);
  Make("ulaw.wav", "-r 8000 -c 1 -e u-law", 0.1);
  struct Case {
    const char* args;
    const char* device;
    int exitCode;
    std::vector<std::string> loaded, notLoaded;
  };
  const std::vector<std::string> optional = {
      "libavcodec.", "libcuewell_acmcodec.", "libswresample.", "libebur128.", "libjack.", "libdb-"};
  const Case cases[] = {
      {"pcm.wav", "null:fast", 0, {}, optional},
      {"pcm.wav", "file:out.wav:fast", 0, {}, optional},
      {"ulaw.wav", "null:fast", 0, {"libcuewell_acmcodec.", "libavcodec."}, {"libebur128.", "libjack."}},
      {"--normalize -23 pcm.wav", "null:fast", 0, {"libebur128."}, {"libavcodec.", "libjack."}},
      // No server of that name runs: the device fails, after loading libjack.
      {"pcm.wav", "jack:cuewell-test", 1, {"libjack."}, {"libavcodec.", "libebur128."}},
  };
  // The dynamic linker's trace names each file it loads, by name or path.
  const auto loads = [](const std::string& trace, const std::string& lib) {
    return trace.find("file=" + lib) != std::string::npos || trace.find("/" + lib) != std::string::npos;
  };
  ::setenv("LD_DEBUG", "files", 1);
  ::setenv("JACK_DEFAULT_SERVER", ("cuewell-absent-" + std::to_string(::getpid())).c_str(), 1);
  for (const Case& c : cases) {
    const Result r = Play(c.args, c.device);
    SCOPED_TRACE(std::string(c.args) + " on " + c.device);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 2000));
    for (const std::string& lib : c.loaded) EXPECT_TRUE(loads(r.err, lib)) << lib;
    for (const std::string& lib : c.notLoaded) EXPECT_FALSE(loads(r.err, lib)) << lib;
  }
  ::unsetenv("JACK_DEFAULT_SERVER");
  ::unsetenv("LD_DEBUG");
}

// A device that stops taking data (a pipe nobody reads) ends the run within
// a few seconds with a message that names it; the next file is not tried.
TEST_F(CuewellPlay, StalledDeviceEndsTheRun) {
  Make("a.wav", kCD, 2.0);
  Make("b.wav", kCD, 0.1);
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const Result r = Play("a.wav b.wav", "file:" + fifo + ":fast");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("stalled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": a.wav"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("b.wav"), std::string::npos) << r.err;
}

TEST_F(CuewellPlay, BrokenVariantsOfARealFileNeverCrashOrHang) {
  const std::string bytes = ReadFile(Make("real.wav", kCD, 0.2));
  // Cuts around every chunk header, and sizes set to 0 and 0xFFFFFFFF.
  std::vector<std::string> variants;
  for (size_t at : {size_t{0}, size_t{12}, size_t{36}}) {
    for (size_t cut : {at + 1, at + 4, at + 8, at + 9}) variants.push_back(bytes.substr(0, cut));
    for (uint32_t size : {0u, 0xFFFFFFFFu}) {
      std::string v = bytes;
      v.replace(at + 4, 4, LE32(size));
      variants.push_back(v);
    }
  }
  variants.push_back(bytes.substr(0, bytes.size() / 2 + 1));
  std::string args;
  for (size_t i = 0; i < variants.size(); ++i) {
    const std::string name = "v" + std::to_string(i) + ".wav";
    WriteFile(dir.File(name), variants[i]);
    args += " " + name;
  }
  const Result r = Play(args);
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "exit " << r.exitCode << "\n" << r.err;
}
