// The converter components in small chains: a test source, the converters,
// and pulls the way an output device makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "AcmTestFiles.h"
#include "support/SourceDoubles.h"
#include "engine/core/MMError.h"
#include "engine/sources/MMACM.h"
#include "engine/sources/MMACMCvt.h"
#include "engine/sources/MMADCvt.h"

namespace {

using acmtest::WaveFile;
using testsupport::FakeSource;

using testsupport::Pcm;
using testsupport::RecordingSink;

// Copies the struct's bytes into the byte form that FakeSource::Play takes, the same form as a
// read file's w.format. The copy is exactly sizeof(WAVEFORMATEX), so no extension bytes follow
// cbSize.
std::vector<uint8_t> FormatBytes(const WAVEFORMATEX& f) {
  std::vector<uint8_t> b(sizeof f);
  std::memcpy(b.data(), &f, sizeof f);
  return b;
}


// Pulls like a device: fills of `size` bytes until the chain reports its end.
std::vector<uint8_t> PullAll(TMMDSPComponent& top, uint32_t size, int* fills = nullptr) {
  // One buffer serves every fill; each fill's recorded bytes are copied out before the next fill
  // overwrites them.
  std::vector<char> buf(size);
  std::vector<uint8_t> out;
  int n = 0;
  // Ends when a fill leaves `more` false, or after 100000 fills so a chain that never ends cannot
  // hang the test. n counts every fill, including the last one that reports the end.
  for (bool more = true; more && n < 100000; ++n) {
    // A fresh header for each fill, so a dwBytesRecorded left by the previous fill is never read
    // as this fill's output.
    TMMWaveHdr h{};
    h.wh.lpData = buf.data();
    h.wh.dwBufferLength = size;
    // Reset before each call, so a BufferLoad that never sets `more` ends the pull instead of
    // looping.
    more = false;
    top.BufferLoad(&h.wh, more);
    EXPECT_LE(h.wh.dwBytesRecorded, size);
    out.insert(out.end(), buf.data(), buf.data() + h.wh.dwBytesRecorded);
    if (h.wh.dwBytesRecorded == 0 && more) ADD_FAILURE() << "more data announced but none delivered";
  }
  if (fills) *fills = n;
  return out;
}

// Open comes before start for every component here. In a chain the tests do the lower component
// first, then the one above it.
void OpenAndStart(TMMDSPComponent& c) {
  c.ChainOpen();
  c.ChainStart();
}

TEST(PcmConverter, PropertiesAndTargets) {
  ASSERT_TRUE(AcmInitialize());
  FakeSource src;
  TMMPCMConverter cvt;
  cvt.SetInput(&src);
  // No input: the properties alone give the format.
  src.Play(FormatBytes(Pcm(16, 2, 44100)), {});
  // Defaults with 16-bit stereo PCM: announced unchanged, nothing converted.
  ASSERT_NE(cvt.WaveFormat(), nullptr);
  // With default properties and 16-bit stereo input, the converter announces the source's format
  // exactly.
  EXPECT_FALSE(FormatsDiffer(cvt.WaveFormat(), src.WaveFormat()));
  EXPECT_FALSE(cvt.ConversionNeeded());

  // Auto conversion is off and the rate is required, so the rate property takes effect: 44100 in
  // becomes 22050 announced, with bits and channels still taken from the input.
  cvt.SetAutoConvert(false);
  cvt.SetRequired({rpSampleRate});
  cvt.SetSampleRate(22050);
  EXPECT_EQ(cvt.WaveFormat()->nSamplesPerSec, 22050u);
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 16);
  EXPECT_EQ(cvt.WaveFormat()->nChannels, 2);
  EXPECT_TRUE(cvt.ConversionNeeded() && cvt.ConversionPossible());
  // Rates are clamped to 8000..88200: 100000 reads back as 88200, and 10 reads back as 8000.
  cvt.SetSampleRate(100000);
  EXPECT_EQ(cvt.SampleRate(), 88200);
  cvt.SetSampleRate(10);
  EXPECT_EQ(cvt.SampleRate(), 8000);
  cvt.SetMode(mMultiChannel);
  EXPECT_EQ(cvt.Mode(), mMono);
  // With bits, channels and rate all required, the properties alone fix the target. The result is
  // 8-bit stereo at 8000, the rate left by the clamp above.
  cvt.SetRequired({rpBits, rpChannels, rpSampleRate});
  cvt.SetMode(mStereo);
  cvt.SetBitLength(b8Bit);
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 8);
  EXPECT_EQ(cvt.WaveFormat()->nChannels, 2);
  EXPECT_EQ(cvt.WaveFormat()->nSamplesPerSec, 8000u);

  // Three-channel PCM is rejected when the format is set, not later at open.
  const WAVEFORMATEX three = Pcm(16, 3, 44100);
  try {
    cvt.SetWaveFormat(&three);
    FAIL() << "3 channels accepted";
  } catch (const EMMConverterError& e) {
    EXPECT_STREQ(e.what(), "Invalid WaveFormat");
  }
  // Disabled: passes its input through.
  cvt.SetEnabled(false);
  // When disabled, the announced format is the input's again, whatever the properties say.
  EXPECT_FALSE(FormatsDiffer(cvt.WaveFormat(), src.WaveFormat()));
}

TEST(PcmConverter, MulawIsDecodedOverSeveralSmallFills) {
  ASSERT_TRUE(AcmInitialize());
  // A mono mu-law file at 8000 Hz is made by ffmpeg. Its decode by ffmpeg is the reference below.
  const std::string path = acmtest::MakeWithFfmpeg("mulaw", 1, "-ar 8000 -acodec pcm_mulaw");
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  FakeSource src;
  TMMPCMConverter cvt;
  cvt.SetInput(&src);
  src.Play(w.format, w.data);
  ASSERT_EQ(cvt.WaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 16);
  EXPECT_EQ(cvt.WaveFormat()->nSamplesPerSec, 8000u);
  OpenAndStart(cvt);
  int fills = 0;
  // 1000-byte fills are smaller than the decoded output, so conversion must carry over from one
  // fill to the next.
  const auto out = PullAll(cvt, 1000, &fills);
  EXPECT_GE(fills, 8);  // 8000 bytes of output in 1000-byte fills
  EXPECT_TRUE(acmtest::AsSamples(out) == acmtest::FfmpegDecode(path));
  // A seek: reset drops what is pending and starts over cleanly.
  src.Rewind();
  // After the rewind and reset, one pull in 4096-byte fills must give the same bytes as the
  // 1000-byte pull. Fill size must not change the output.
  cvt.ChainReset();
  EXPECT_TRUE(PullAll(cvt, 4096) == out);
}

TEST(PcmConverter, UnknownFormatPassesThroughUnchanged) {
  ASSERT_TRUE(AcmInitialize());
  WAVEFORMATEX odd{};
  odd.wFormatTag = 0x1234;
  odd.nChannels = 1;
  odd.nSamplesPerSec = 8000;
  odd.nBlockAlign = 1;
  odd.nAvgBytesPerSec = 8000;
  odd.wBitsPerSample = 8;
  FakeSource src;
  TMMPCMConverter cvt;
  cvt.SetInput(&src);
  // An unknown tag is announced as is. Its 100 bytes come back unchanged in 64-byte fills (64,
  // then 36).
  src.Play(FormatBytes(odd), std::vector<uint8_t>(100, 7));
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, 0x1234);
  OpenAndStart(cvt);
  EXPECT_EQ(PullAll(cvt, 64), std::vector<uint8_t>(100, 7));
}

TEST(PcmConverter, WithoutCodecManagerMulawPassesThrough) {
  WAVEFORMATEX mulaw{};
  mulaw.wFormatTag = 7;
  mulaw.nChannels = 1;
  mulaw.nSamplesPerSec = 8000;
  mulaw.nBlockAlign = 1;
  mulaw.nAvgBytesPerSec = 8000;
  mulaw.wBitsPerSample = 8;
  // Without the codec manager, mu-law cannot be converted. Its format and its 300 bytes pass
  // through untouched.
  AcmShutdown();
  FakeSource src;
  TMMPCMConverter cvt;
  cvt.SetInput(&src);
  src.Play(FormatBytes(mulaw), std::vector<uint8_t>(300, 0x55));
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, 7);
  EXPECT_FALSE(cvt.ConversionPossible());
  OpenAndStart(cvt);
  EXPECT_EQ(PullAll(cvt, 128), std::vector<uint8_t>(300, 0x55));
  // Bound again, the same input is decoded.
  ASSERT_TRUE(AcmInitialize());
  // The chain is closed and the format played again after the manager is bound. The announced
  // format then becomes PCM, following the manager's state at the new Play.
  cvt.ChainClose();
  src.Play(FormatBytes(mulaw), std::vector<uint8_t>(300, 0x55));
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
}

TEST(AcmConverter, RefusedConversionRaisesAtOpen) {
  ASSERT_TRUE(AcmInitialize());
  FakeSource src;
  TMMACMConverter cvt;
  cvt.SetInput(&src);
  src.Play(FormatBytes(Pcm(16, 2, 44100)), {});
  const WAVEFORMATEX three = Pcm(16, 3, 44100);
  // Unlike the PCM converter, the ACM converter accepts a three-channel target here and only
  // raises at ChainOpen.
  cvt.SetWaveFormat(&three);
  EXPECT_TRUE(cvt.ConversionNeeded());
  EXPECT_FALSE(cvt.ConversionPossible());
  EXPECT_EQ(cvt.WaveFormat()->nChannels, 2);  // passes its input on
  try {
    cvt.ChainOpen();
    FAIL() << "no error";
  } catch (const EMMConverterError& e) {
    EXPECT_STREQ(e.what(), "Unable to convert to destination format");
  }
}

// A real MP3 file supplies a valid format, but its data is replaced with zeros.
TEST(AcmConverter, CodecThatYieldsNothingFailsAfterFiveChunks) {
  ASSERT_TRUE(AcmInitialize());
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(
      acmtest::MakeWithFfmpeg("mp3", 2, "-ar 44100 -acodec libmp3lame -b:a 128k"), w));
  FakeSource src;
  TMMPCMConverter cvt;
  cvt.SetInput(&src);
  // 65536 zero bytes are enough for many source loads, so the failure comes from the five-chunk
  // rule and not from the data running out.
  src.Play(w.format, std::vector<uint8_t>(8192 * 8, 0));  // no MPEG frame anywhere
  ASSERT_TRUE(cvt.ConversionPossible());
  OpenAndStart(cvt);
  std::vector<char> buf(4096);
  TMMWaveHdr h{};
  h.wh.lpData = buf.data();
  h.wh.dwBufferLength = 4096;
  bool more = false;
  try {
    cvt.BufferLoad(&h.wh, more);
    FAIL() << "no error";
  } catch (const EMMConverterError& e) {
    EXPECT_STREQ(e.what(), "Unable to convert to destination format");
  }
  // src.loads counts pulls from the source: five loads that yield nothing end the conversion.
  EXPECT_EQ(src.loads, 5);
  EXPECT_FALSE(cvt.ConversionPossible());
  // Later fills pass the input through.
  h = TMMWaveHdr{};
  h.wh.lpData = buf.data();
  h.wh.dwBufferLength = 4096;
  // Once a conversion has failed, the converter passes input through, so a full 4096 bytes of raw
  // zeros is recorded.
  cvt.BufferLoad(&h.wh, more);
  EXPECT_EQ(h.wh.dwBytesRecorded, 4096u);
}

// The reverse direction: buffers handed on by BufferReady are converted and passed to the output
// in pieces of at most the buffer size.
TEST(AcmConverter, PlayedBuffersAreConvertedForTheComponentsBelow) {
  ASSERT_TRUE(AcmInitialize());
  FakeSource dev;  // stands for the output device that hands played buffers on
  TMMACMConverter cvt;
  RecordingSink sink;
  cvt.SetInput(&dev);
  cvt.SetOutput(&sink);
  dev.Play(FormatBytes(Pcm(16, 2, 44100)), {});
  const WAVEFORMATEX mono8 = Pcm(8, 1, 44100);
  cvt.SetWaveFormat(&mono8);
  ASSERT_TRUE(cvt.ConversionPossible());
  cvt.SetBufferSize(1000);
  OpenAndStart(cvt);
  // 20000 stereo 16-bit frames make 80000 bytes in. As mono 8-bit they must come out as 20000
  // bytes, one per frame.
  std::vector<int16_t> played(20000 * 2);
  for (size_t i = 0; i < played.size(); i += 2) played[i] = 256, played[i + 1] = 768;  // average 512
  TMMWaveHdr h{};
  h.wh.lpData = reinterpret_cast<char*>(played.data());
  h.wh.dwBufferLength = h.wh.dwBytesRecorded = uint32_t(played.size() * 2);
  cvt.BufferReady(&h.wh);
  EXPECT_LE(sink.Largest(), 1000u);
  const std::vector<uint8_t> received = sink.Received();
  ASSERT_EQ(received.size(), 20000u);
  EXPECT_EQ(received[5000], 130);  // 512 / 256 + 128
}

TEST(AdpcmConverter, FormatsAndPassThrough) {
  FakeSource src;
  TMMADPCMConverter cvt;
  cvt.SetInput(&src);
  // PCM passes unchanged and allocates nothing.
  src.Play(FormatBytes(Pcm(16, 2, 44100)), {1, 2, 3, 4});
  EXPECT_FALSE(cvt.ConversionNeeded());
  EXPECT_TRUE(cvt.Usable());
  OpenAndStart(cvt);
  EXPECT_EQ(PullAll(cvt, 64), (std::vector<uint8_t>{1, 2, 3, 4}));
  cvt.ChainClose();

  const std::string path = acmtest::TempDir() + "/msfmt.wav";
  ASSERT_TRUE(acmtest::Run("sox -n -r 8000 -c 1 -e ms-adpcm " + path + " synth 0.1 sine 440"));
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  src.Play(w.format, w.data);
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 16);
  cvt.SetBitLength(b8Bit);
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 8);
  cvt.SetWaveFormat(nullptr);  // no effect
  EXPECT_EQ(cvt.WaveFormat()->wBitsPerSample, 8);

  // A non-standard coefficient table is not decoded: passed through, and
  // the converter is not usable (opening it while enabled fails).
  std::vector<uint8_t> odd = w.format;
  // After the 18-byte WAVEFORMATEX come samples per block and the coefficient count (2 bytes
  // each), then 4-byte coefficient pairs. The offset 18+4+4*6 is the first byte of the seventh
  // pair, and flipping its low bit makes the table non-standard.
  odd[18 + 4 + 4 * 6] ^= 1;
  src.Play(odd, w.data);
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, WAVE_FORMAT_ADPCM);
  EXPECT_FALSE(cvt.Usable());
  // When enabled and not usable, the converter raises at ChainOpen rather than passing data
  // through.
  EXPECT_THROW(cvt.ChainOpen(), EMMADPCMError);
  cvt.SetEnabled(false);
  // Disabled, the same converter opens without error and returns the ADPCM bytes unchanged.
  OpenAndStart(cvt);
  EXPECT_EQ(PullAll(cvt, 4096), w.data);

  // Tag 3 with 32 bits is IEEE float, not ADPCM; three IMA channels have no decoder.
  WAVEFORMATEX f = Pcm(32, 2, 44100);
  f.wFormatTag = 3;
  cvt.SetEnabled(true);
  src.Play(FormatBytes(f), {});
  // Tag 3 with 32 bits is announced unchanged. The next test decodes tag 3 only when it has 4-bit
  // samples.
  EXPECT_EQ(cvt.WaveFormat()->wFormatTag, 3);
  f = Pcm(4, 3, 8000);
  f.wFormatTag = 0x33;
  src.Play(FormatBytes(f), {});
  EXPECT_FALSE(cvt.Usable());
}

TEST(AdpcmConverter, MicrosoftAdpcmFileDecodesLikeSoxInAnyFillSize) {
  const std::string path = acmtest::TempDir() + "/mschain.wav";
  ASSERT_TRUE(acmtest::Run("sox -n -r 22050 -c 2 -e ms-adpcm " + path + " synth 0.7 sine 440 sine 1000"));
  // sox writes the reference as raw signed 16-bit samples, with no header to strip.
  ASSERT_TRUE(acmtest::Run("sox " + path + " -t s16 " + path + ".raw"));
  const auto ref = acmtest::ReadFile(path + ".raw");
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  // A 4-byte fill holds one 16-bit stereo frame. 1000 is not a multiple of the block size, and
  // 65536 spans several blocks.
  for (uint32_t fill : {4u, 1000u, 65536u}) {
    // UINT32_MAX lets the source hand over all it has; 777 forces reads that end inside blocks.
    for (uint32_t perRead : {UINT32_MAX, 777u}) {
      FakeSource src;
      src.SetPerCall(perRead);  // a source that delivers short reads
      TMMADPCMConverter cvt;
      cvt.SetInput(&src);
      src.Play(w.format, w.data);
      OpenAndStart(cvt);
      const auto out = PullAll(cvt, fill);
      if (perRead == UINT32_MAX) {
        // Exact equality is expected only when the source delivers whole reads.
        EXPECT_TRUE(out == ref) << fill;
      } else {
        // Short reads cut blocks: no crash and the output keeps going.
        EXPECT_GT(out.size(), ref.size() / 2) << fill;
      }
    }
  }
}

TEST(AdpcmConverter, ImaStyleStreamsRunTheirStateAcrossFills) {
  // The fixed seed gives the same 10000 bytes on every run, so any failure repeats.
  std::mt19937 rng(9);
  std::vector<uint8_t> data(10000);
  for (auto& b : data) b = uint8_t(rng());
  for (uint16_t tag : {uint16_t(3), uint16_t(0x33), uint16_t(0x206)}) {
    for (TMMBits bits : {b16Bit, b8Bit}) {
      WAVEFORMATEX f{};
      f.wFormatTag = tag;
      f.nChannels = 2;
      f.nSamplesPerSec = 22050;
      // nBlockAlign 1 gives no block headers. The decoder state is all that links one byte to the
      // next, so it must survive across fills.
      f.nBlockAlign = 1;
      f.nAvgBytesPerSec = 22050;
      f.wBitsPerSample = 4;
      FakeSource src;
      TMMADPCMConverter cvt;
      cvt.SetBitLength(bits);
      cvt.SetInput(&src);
      src.Play(FormatBytes(f), data);
      ASSERT_TRUE(cvt.ConversionPossible());
      OpenAndStart(cvt);
      // 999-byte fills are odd-sized and cut frames, so the output only matches if state and
      // leftover bytes are kept between fills.
      const auto out = PullAll(cvt, 999);
      // Each input byte holds two 4-bit samples, which become two 16-bit samples: 4 output bytes
      // per input byte.
      std::vector<uint8_t> ref(data.size() * 4);
      // A single state runs through all pulls, as the converter keeps one state per stream.
      TMMIMAState st{};
      // The converter decodes 4096-byte pulls; the Antex byte order pairs
      // bytes inside each pull, which holds whole pairs.
      uint32_t made = 0;
      // The loop mirrors the converter's pulls: 10000 bytes are split as 4096, 4096 and 1808.
      for (size_t p = 0; p < data.size(); p += 4096) {
        const uint32_t n = uint32_t(std::min<size_t>(4096, data.size() - p));
        // Tag 3 is decoded with table A; tags 0x33 and 0x206 with table B.
        made += tag == 3 ? IMADecodeTableA(data.data() + p, n, ref.data() + made, uint32_t(ref.size()) - made, 2, st)
                         : IMADecodeTableB(data.data() + p, n, ref.data() + made, uint32_t(ref.size()) - made, 2, st);
      }
      ref.resize(made);
      // The 8-bit reference is converted in place from the 16-bit one. It is resized to the length
      // PcmConvertBits returns, half of `made`.
      if (bits == b8Bit) ref.resize(PcmConvertBits(8, ref.data(), 16, ref.data(), made));
      EXPECT_TRUE(out == ref) << tag << "/" << bits;
    }
  }
}

// The chain of an audio file component: ADPCM converter (enabled only when
// usable), then PCM converter with its defaults. Each real file must come out
// as its independent decode: sox for Microsoft ADPCM (the same rounding),
// ffmpeg for the rest.
TEST(ConverterChain, RealFilesComeOutAsTheirIndependentDecode) {
  ASSERT_TRUE(AcmInitialize());
  struct Case { const char* name; int channels; const char* args; const char* reference; };
  const Case cases[] = {
      {"msadpcm_mono", 1, "-ar 22050 -acodec adpcm_ms", "sox"},
      {"msadpcm_stereo", 2, "-ar 22050 -acodec adpcm_ms", "sox"},
      {"ima_stereo", 2, "-ar 22050 -acodec adpcm_ima_wav", "ffmpeg"},
      {"mulaw", 1, "-ar 8000 -acodec pcm_mulaw", "ffmpeg"},
      {"alaw_stereo", 2, "-ar 8000 -acodec pcm_alaw", "ffmpeg"},
      {"gsm", 1, "-ar 8000 -acodec libgsm_ms", "ffmpeg"},
      {"mp3", 2, "-ar 44100 -acodec libmp3lame -b:a 128k", "ffmpeg"},
      {"u8_22050", 1, "-ar 22050 -acodec pcm_u8", "raw"},
  };
  for (const Case& c : cases) {
    const std::string path = acmtest::MakeWithFfmpeg(c.name, c.channels, c.args);
    WaveFile w;
    ASSERT_TRUE(acmtest::ReadWave(path, w)) << c.name;
    FakeSource src;
    TMMADPCMConverter adpcm;
    TMMPCMConverter pcm;
    adpcm.SetInput(&src);
    pcm.SetInput(&adpcm);
    src.Play(w.format, w.data);
    // The ADPCM stage is enabled only when usable, so formats it cannot decode reach the PCM
    // converter untouched.
    adpcm.SetEnabled(adpcm.Usable());
    // Whatever the file's codec, the top of the chain must present PCM that can be processed, with
    // the file's channels and rate.
    ASSERT_TRUE(IsProcessablePCM(pcm.WaveFormat())) << c.name;
    EXPECT_EQ(pcm.WaveFormat()->nChannels, c.channels) << c.name;
    EXPECT_EQ(pcm.WaveFormat()->nSamplesPerSec, w.Format()->nSamplesPerSec) << c.name;
    // The lower component is opened and started first, then the one that pulls from it.
    OpenAndStart(adpcm);
    OpenAndStart(pcm);
    const auto out = PullAll(pcm, 3000);
    if (std::string(c.reference) == "raw") {
      // The u8 file is already processable PCM, so the chain must return its data byte for byte.
      EXPECT_TRUE(out == w.data) << c.name;
      continue;
    }
    std::vector<int16_t> ref;
    if (std::string(c.reference) == "sox") {
      ASSERT_TRUE(acmtest::Run("sox " + path + " -t s16 " + path + ".sox.raw"));
      ref = acmtest::AsSamples(acmtest::ReadFile(path + ".sox.raw"));
    } else {
      ref = acmtest::FfmpegDecode(path);
    }
    const auto ours = acmtest::AsSamples(out);
    if (std::string(c.name) == "mp3") {
      // Same decoder; the container path may differ by a frame of priming.
      EXPECT_NEAR(double(ours.size()), double(ref.size()), 2 * 1152.0 * c.channels);
      // Level and tone checks stand in for sample equality, which the priming offset rules out.
      EXPECT_NEAR(acmtest::Rms(ours, 2, 1, 2000, 20000), acmtest::Rms(ref, 2, 1, 2000, 20000), 200.0);
      EXPECT_GT(acmtest::ToneLevel(ours, 2, 1, 44100, 1000, 4410, 4410), 2000.0);
    } else {
      EXPECT_TRUE(ours == ref) << c.name;
    }
  }
}

TEST(ConverterChain, AdpcmThenPcmToCdStereo) {
  ASSERT_TRUE(AcmInitialize());
  const std::string path = acmtest::TempDir() + "/mscd.wav";
  // A 0.5 s, 440 Hz mono tone at 22050 Hz is encoded as Microsoft ADPCM.
  ASSERT_TRUE(acmtest::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.5 "
                           "-acodec adpcm_ms " + path));
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  FakeSource src;
  TMMADPCMConverter adpcm;
  TMMPCMConverter pcm;
  // Auto conversion is off, so the properties alone set the target: 16-bit stereo at 44100.
  pcm.SetAutoConvert(false);
  pcm.SetBitLength(b16Bit);
  pcm.SetMode(mStereo);
  pcm.SetSampleRate(44100);
  adpcm.SetInput(&src);
  pcm.SetInput(&adpcm);
  src.Play(w.format, w.data);
  ASSERT_EQ(pcm.WaveFormat()->nSamplesPerSec, 44100u);
  ASSERT_EQ(pcm.WaveFormat()->nChannels, 2);
  OpenAndStart(adpcm);
  OpenAndStart(pcm);
  const auto out = acmtest::AsSamples(PullAll(pcm, 2048));
  // Expected stereo frames are samples per block times the block count, rounded up, times 2 for
  // the 22050 to 44100 rate change. Up to 64 frames of difference are allowed.
  EXPECT_NEAR(double(out.size()) / 2, 2.0 * double(MSADPCMSamplesPerBlock(w.Format())) *
                                          double((w.data.size() + w.Format()->nBlockAlign - 1) / w.Format()->nBlockAlign),
              64.0);
  // Mono is duplicated to stereo, so both channels must carry the tone.
  for (int ch = 0; ch < 2; ++ch) {
    // The threshold is 0.3*32768*0.125, about 1229. The tone is checked at two points of the
    // output, so it must hold late in the stream as well as early.
    EXPECT_GT(acmtest::ToneLevel(out, 2, ch, 44100, 440, 2000, 4410), 0.3 * 32768 * 0.125) << ch;
    EXPECT_GT(acmtest::ToneLevel(out, 2, ch, 44100, 440, 16000, 4410), 0.3 * 32768 * 0.125) << ch;
  }
}

}  // namespace
