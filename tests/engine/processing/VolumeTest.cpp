// The volume stage: clamps, the gain step on both flows, and a gain pair the
// buffer thread always reads as one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/SourceDoubles.h"
#include "engine/core/MMError.h"
#include "engine/processing/MMVolume.h"

using namespace testsupport;

// Unity volume is 16384 and both gains start there with centred panning; volume is held to
// 0..32768 and panning to -16384..16384.
TEST(Volume, ClampsAndGains) {
  TMMVolume v;
  EXPECT_EQ(v.Volume(), 16384);
  EXPECT_EQ(v.LeftGain(), 16384);
  // 40000 is held at 32768, twice unity, rather than refused.
  v.SetVolume(40000);
  EXPECT_EQ(v.Volume(), 32768);
  v.SetVolume(-5);
  EXPECT_EQ(v.Volume(), 0);
  EXPECT_EQ(v.LeftGain(), 0);
  v.SetVolume(16384);
  // 20000 is held at full right, 16384: the left gain falls to 0 while the right keeps the whole
  // volume.
  v.SetPanning(20000);
  EXPECT_EQ(v.Panning(), 16384);
  EXPECT_EQ(v.LeftGain(), 0);
  EXPECT_EQ(v.RightGain(), 16384);
  v.SetPanning(-99999);
  EXPECT_EQ(v.Panning(), -16384);
  EXPECT_EQ(v.RightGain(), 0);

  WAVEFORMATEX f24{};
  MakePCMFormat(f24, 24, 2, 44100);
  WAVEFORMATEX f16{};
  MakePCMFormat(f16, 16, 2, 44100);
  v.SetWaveFormat(&f16);
  try {
    // Only the 16-bit format is accepted; 24 bits throws EMMVolumeError and must leave the earlier
    // format set.
    v.SetWaveFormat(&f24);
    FAIL() << "24-bit accepted";
  } catch (const EMMVolumeError& e) {
    EXPECT_STREQ(e.what(), "Invalid WaveFormat");
  }
  EXPECT_EQ(v.WaveFormat()->wBitsPerSample, 16) << "keeps its format";
}

struct GainCase {
  const char* name;
  uint16_t bits, channels;
  int32_t volume, panning;
  bool enabled;
  std::vector<int> in, out;  // samples (8-bit as unsigned bytes)
};

TEST(Volume, GainStepOnPulledAndPlayedBuffers) {
  // Worked values: half gain maps 1000 to 500 and -1001 to -501, not -500; 8-bit samples are
  // unsigned around 128, so at half 255 becomes 191, 0 becomes 64 and silence is 128; gain 32768
  // doubles 20000 to 40000, which saturates at 32767 and -32768; a disabled stage leaves the
  // samples as they were.
  const std::vector<GainCase> cases = {
      {"unity", 16, 2, 16384, 0, true, {1000, -1000}, {1000, -1000}},
      {"half", 16, 2, 8192, 0, true, {1000, -1001}, {500, -501}},
      {"silence 16-bit", 16, 2, -5, 0, true, {1000, -1000}, {0, 0}},
      {"silence 8-bit", 8, 1, -5, 0, true, {255, 0}, {128, 128}},
      {"8-bit mono half", 8, 1, 8192, 0, true, {255, 0}, {191, 64}},
      {"pan right", 16, 2, 16384, 20000, true, {1000, 1000}, {0, 1000}},
      {"double saturates", 16, 2, 40000, 0, true, {20000, -20000}, {32767, -32768}},
      {"disabled", 16, 2, 8192, 0, false, {1000, -1000}, {1000, -1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (int x : c.in) {
      if (c.bits == 8) {
        bytes += static_cast<char>(x);
      } else {
        bytes += static_cast<char>(x & 0xFF);
        bytes += static_cast<char>((x >> 8) & 0xFF);
      }
    }
    // Each case runs on both paths: pulled, where Fill has the input supply the bytes and the
    // stage scales them, and played, where a buffer already holding the bytes goes to BufferReady.
    for (bool played : {false, true}) {
      FakeSource src(Pcm(c.bits, c.channels, 44100), Bytes(bytes));
      TMMVolume v;
      v.SetInput(&src);
      // SetInput takes the source's format, so no SetWaveFormat call is needed.
      ASSERT_EQ(v.WaveFormat()->wBitsPerSample, c.bits);
      v.SetVolume(c.volume);
      v.SetPanning(c.panning);
      v.SetEnabled(c.enabled);
      v.ChainOpen();
      Buffer b(static_cast<uint32_t>(bytes.size()));
      bool more = false;
      if (played) {
        std::memcpy(b.hdr()->wh.lpData, bytes.data(), bytes.size());
        b.hdr()->wh.dwBytesRecorded = static_cast<uint32_t>(bytes.size());
        v.BufferReady(b.wh());
      } else {
        ASSERT_EQ(b.Fill(v, more), bytes.size()) << "the input fills, then the stage scales";
      }
      for (size_t i = 0; i < c.out.size(); ++i) {
        const int got = c.bits == 8 ? reinterpret_cast<uint8_t*>(b.hdr()->wh.lpData)[i] : b.samples()[i];
        EXPECT_EQ(got, c.out[i]) << (played ? "played" : "pulled") << " sample " << i;
      }
    }
  }
}

// Without a format the stage stays inactive after ChainOpen, so even volume 0 leaves the buffer
// untouched.
TEST(Volume, UnprocessableOpenedFormatPassesUnchanged) {
  TMMVolume v;
  v.SetVolume(0);
  v.ChainOpen();  // no format: not active
  Buffer b(16);
  b.samples()[0] = 1234;
  b.hdr()->wh.dwBytesRecorded = 4;
  v.BufferReady(b.wh());
  EXPECT_EQ(b.samples()[0], 1234);
}

// A setter thread flips between two volume and panning pairs while this thread scales buffers of
// 10000s; each buffer must show one of the four states the setter passes through, the same in
// every frame.
TEST(Volume, GainPairIsAlwaysReadAsOne) {
  // A torn read would pair the left gain of one state with the right gain of
  // another, for example (half, full) or (0, 0).
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 44100);
  TMMVolume v;
  v.SetWaveFormat(&f);
  v.SetVolume(8192);
  v.SetPanning(-16384);
  v.ChainOpen();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      if (i & 1) {
        v.SetVolume(16384);
        v.SetPanning(16384);
      } else {
        v.SetVolume(8192);
        v.SetPanning(-16384);
      }
    }
  });
  Buffer b(4096);
  int bad = 0;
  for (int round = 0; round < 2000; ++round) {
    // Refilled every round because BufferReady scales in place.
    for (int i = 0; i < 2048; ++i) b.samples()[i] = 10000;
    b.hdr()->wh.dwBytesRecorded = 4096;
    v.BufferReady(b.wh());
    const int16_t l = b.samples()[0], r = b.samples()[1];
    // The states the setter passes through: (16384, 16384), (8192, 16384),
    // (8192, -16384), (16384, -16384).
    const bool valid = (l == 0 && r == 10000) || (l == 0 && r == 5000) || (l == 5000 && r == 0) ||
                       (l == 10000 && r == 0);
    if (!valid) ++bad;
    // Every frame must match frame 0, so the gains may not change within one buffer.
    for (int i = 2; i < 2048; i += 2)
      if (b.samples()[i] != l || b.samples()[i + 1] != r) ++bad;
  }
  // The setter loops until this flag is set, so it must come before the join.
  stop = true;
  setter.join();
  EXPECT_EQ(bad, 0);
}
