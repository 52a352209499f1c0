// The codec manager and the conversion stream on real files made by ffmpeg and
// sox, compared with ffmpeg's own decode of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "AcmTestFiles.h"
#include "engine/core/MMWaveFormat.h"
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMACM.h"
#include "engine/sources/MMACMSup.h"
#include "platform/Acm.h"

namespace {

using acmtest::ConvertAll;
using acmtest::WaveFile;

// Builds a PCM format through MakePCMFormat, so block align and byte rate follow from bits,
// channels and rate.
WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

// Builds a coded format field by field with cbSize left 0; the byte rate is rate times block
// align, so Coded(7, 1, 8000, 1, 8) claims 8000 bytes per second.
WAVEFORMATEX Coded(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = blockAlign;
  f.wBitsPerSample = bits;
  f.nAvgBytesPerSec = rate * blockAlign;
  return f;
}

TEST(AcmBinding, VersionRuleDecidesUsability) {
  // The major and minor version sit in the top 16 bits, so 0x0200 there is 2.0.
  EXPECT_GE(acmGetVersion() >> 16, 0x0200u);
  EXPECT_TRUE(AcmInitialize());
  const WAVEFORMATEX mulaw = Coded(7, 1, 8000, 1, 8);
  EXPECT_EQ(SuggestPCMFormat(&mulaw).wFormatTag, WAVE_FORMAT_PCM);

  EXPECT_FALSE(AcmBind([]() -> uint32_t { return 0x01FF0000; }));
  EXPECT_FALSE(AcmUsable());
  EXPECT_EQ(SuggestPCMFormat(&mulaw).wFormatTag, 0);
  const WAVEFORMATEX a = Pcm(16, 2, 44100), b = Pcm(8, 1, 22050);
  EXPECT_FALSE(CanConvert(&a, &b, true));
  EXPECT_EQ(OpenConversionStream(&a, &b, nullptr, true, 4096), nullptr);

  EXPECT_TRUE(AcmBind([]() -> uint32_t { return 0x02000000; }));
  // After AcmShutdown only a new bind or AcmInitialize makes it usable; the closing AcmInitialize
  // leaves it bound for the tests after.
  AcmShutdown();
  EXPECT_FALSE(AcmUsable());  // stays unbound until bound again
  EXPECT_TRUE(AcmInitialize());
}

TEST(AcmCodecManager, SuggestionFlagsAndQueries) {
  ASSERT_TRUE(AcmInitialize());
  const WAVEFORMATEX mulaw = Coded(7, 1, 8000, 1, 8);
  WAVEFORMATEX d{};
  // With the tag flag and tag 1 set, the suggestion for 8 kHz mono mu-law is 16-bit PCM at the
  // stream's own rate and channels: 1 channel x 2 bytes gives block align 2.
  d.wFormatTag = 1;
  ASSERT_EQ(acmFormatSuggest(nullptr, &mulaw, &d, sizeof d, ACM_FORMATSUGGESTF_WFORMATTAG), MMSYSERR_NOERROR);
  EXPECT_EQ(d.wBitsPerSample, 16);
  EXPECT_EQ(d.nChannels, 1);
  EXPECT_EQ(d.nSamplesPerSec, 8000u);
  EXPECT_EQ(d.nBlockAlign, 2);
  // Decoders give the stream's own channels and rate only.
  d.nChannels = 2;
  EXPECT_EQ(acmFormatSuggest(nullptr, &mulaw, &d, sizeof d, ACM_FORMATSUGGESTF_NCHANNELS), ACMERR_NOTPOSSIBLE);
  d = Pcm(16, 1, 44100);
  // Asking for 44100 Hz from an 8000 Hz stream is refused the same way.
  EXPECT_EQ(acmFormatSuggest(nullptr, &mulaw, &d, sizeof d, ACM_FORMATSUGGESTF_NSAMPLESPERSEC), ACMERR_NOTPOSSIBLE);

  // PCM suggestions take the flagged fields and keep the rest.
  const WAVEFORMATEX cd = Pcm(16, 2, 44100);
  // From a zeroed format only channels and rate are asked for; bits stay 16 as in the source,
  // block align becomes 1 x 2 = 2 and the byte rate 22050 x 2 = 44100.
  d = WAVEFORMATEX{};
  d.nChannels = 1;
  d.nSamplesPerSec = 22050;
  ASSERT_EQ(acmFormatSuggest(nullptr, &cd, &d, sizeof d,
                             ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC),
            MMSYSERR_NOERROR);
  EXPECT_EQ(d.wBitsPerSample, 16);
  EXPECT_EQ(d.nBlockAlign, 2);
  EXPECT_EQ(d.nAvgBytesPerSec, 44100u);
  d.nChannels = 3;
  EXPECT_EQ(acmFormatSuggest(nullptr, &cd, &d, sizeof d, ACM_FORMATSUGGESTF_NCHANNELS), ACMERR_NOTPOSSIBLE);

  // Query mode refuses what the drivers cannot do, before any data flows.
  struct Refused { const char* what; WAVEFORMATEX src, dst; };
  // Each row pairs a source and a destination that a query-mode open must refuse; the names say
  // why.
  const Refused refused[] = {
      {"unknown tag", Coded(0x1234, 1, 8000, 1, 8), Pcm(16, 1, 8000)},
      {"decoder to other rate", mulaw, Pcm(16, 1, 44100)},
      {"decoder to 8 bits", mulaw, Pcm(8, 1, 8000)},
      {"encoding", Pcm(16, 1, 8000), mulaw},
      {"PCM to 3 channels", Pcm(16, 2, 8000), Pcm(16, 3, 8000)},
      {"PCM from 9 channels", Pcm(16, 9, 8000), Pcm(16, 2, 8000)},
      {"PCM 24 bits", Pcm(24, 2, 8000), Pcm(16, 2, 8000)},
      {"PCM rate too high", Pcm(16, 2, 100001), Pcm(16, 2, 44100)},
      {"PCM inconsistent block align", Coded(1, 2, 8000, 3, 16), Pcm(16, 2, 44100)},
      {"MS ADPCM without coefficients", Coded(2, 1, 22050, 0, 4), Pcm(16, 1, 22050)},
      {"zero channels", Coded(7, 0, 8000, 1, 8), Pcm(16, 0, 8000)},
  };
  // With ACM_STREAMOPENF_QUERY and a null handle pointer the call only checks the route; any
  // result other than MMSYSERR_NOERROR counts as a refusal.
  for (const Refused& r : refused)
    EXPECT_NE(acmStreamOpen(nullptr, nullptr, &r.src, &r.dst, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
              MMSYSERR_NOERROR)
        << r.what;
  const WAVEFORMATEX ok16 = Pcm(16, 1, 8000);
  // The route a decoder does offer, mu-law to 16-bit mono at the same 8 kHz, passes the same
  // query.
  EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &mulaw, &ok16, nullptr, 0, 0, ACM_STREAMOPENF_QUERY), MMSYSERR_NOERROR);
}

TEST(AcmCodecManager, HeaderLifecycleAndSizes) {
  const WAVEFORMATEX src = Pcm(8, 1, 22050), dst = Pcm(16, 2, 44100);
  HACMSTREAM has = nullptr;
  ASSERT_EQ(acmStreamOpen(&has, nullptr, &src, &dst, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
  uint32_t size = 0;
  // With the source flag the size is the output room for 1000 source bytes: 1000 8-bit mono frames
  // become 2000 frames at twice the rate, 4 bytes each for 16-bit stereo, so at least 8000, in
  // whole frames.
  ASSERT_EQ(acmStreamSize(has, 1000, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
  EXPECT_GE(size, 1000u * 2 * 4);  // twice the frames, four bytes each
  EXPECT_EQ(size % 4, 0u);
  // 128 is silence for unsigned 8-bit, so every output byte should come out 0.
  std::vector<uint8_t> in(1000, 128), out(size);
  ACMSTREAMHEADER h{};
  h.cbStruct = sizeof h;
  h.pbSrc = in.data();
  h.cbSrcLength = 1000;
  h.pbDst = out.data();
  h.cbDstLength = size;
  // A header must be prepared before converting, and a stream holding a prepared header cannot
  // close.
  EXPECT_EQ(acmStreamConvert(has, &h, 0), ACMERR_UNPREPARED);
  ASSERT_EQ(acmStreamPrepareHeader(has, &h, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(acmStreamClose(has, 0), ACMERR_BUSY);
  h.cbSrcLength = 1001;  // beyond the prepared source
  EXPECT_EQ(acmStreamConvert(has, &h, 0), MMSYSERR_INVALPARAM);
  h.cbSrcLength = 1000;
  // Whole blocks and the end of the stream: all 1000 source bytes are used and exactly 2000 frames
  // of 4 bytes are written.
  ASSERT_EQ(acmStreamConvert(has, &h, ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_END), MMSYSERR_NOERROR);
  EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
  EXPECT_EQ(h.cbSrcLengthUsed, 1000u);
  EXPECT_EQ(h.cbDstLengthUsed, 2000u * 4);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 8000, [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(acmStreamUnprepareHeader(has, &h, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(acmStreamClose(has, 0), MMSYSERR_NOERROR);
}

TEST(AcmCodecManager, PcmChannelMapping) {
  // Stereo to mono averages, mono to stereo copies, stereo to quad copies
  // front to back; nothing swaps left and right.
  std::vector<int16_t> stereo;
  for (int i = 0; i < 4000; ++i) {
    stereo.push_back(1000);
    stereo.push_back(-3000);
  }
  std::vector<uint8_t> bytes(stereo.size() * 2);
  std::memcpy(bytes.data(), stereo.data(), bytes.size());
  const WAVEFORMATEX s2 = Pcm(16, 2, 8000), m1 = Pcm(16, 1, 8000), q4 = Pcm(16, 4, 8000);
  const auto mono = acmtest::AsSamples(ConvertAll(&s2, bytes, &m1, 4096));
  ASSERT_EQ(mono.size(), 4000u);
  // The mono average of 1000 and -3000 is -1000.
  EXPECT_EQ(mono[100], -1000);
  const auto quad = acmtest::AsSamples(ConvertAll(&s2, bytes, &q4, 4096));
  // 4000 frames x 4 channels = 16000 samples; samples 400 to 403 are frame 100, the front pair
  // then the back pair.
  ASSERT_EQ(quad.size(), 16000u);
  EXPECT_EQ(std::vector<int16_t>(quad.begin() + 400, quad.begin() + 404),
            (std::vector<int16_t>{1000, -3000, 1000, -3000}));
  // Stereo to quad and back to stereo gives the original left and right values.
  const auto back = acmtest::AsSamples(ConvertAll(&q4, ConvertAll(&s2, bytes, &q4, 4096), &s2, 4096));
  ASSERT_EQ(back.size(), stereo.size());
  EXPECT_EQ(back[1000], 1000);
  EXPECT_EQ(back[1001], -3000);
}

// Real files through a single decoding stage: must equal ffmpeg's decode.
struct DecodeCase {
  const char* name;
  int channels;
  const char* args;
  // Sample-for-sample equality with ffmpeg's decode, else an aligned closeness check.
  bool exact;
};

class AcmDecodesRealFiles : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AcmDecodesRealFiles, MatchesFfmpegAndChunkingDoesNotMatter) {
  ASSERT_TRUE(AcmInitialize());
  const DecodeCase& c = GetParam();
  const std::string path = acmtest::MakeWithFfmpeg(c.name, c.channels, c.args);
  ASSERT_FALSE(path.empty()) << "could not make " << c.name;
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  // The suggested decode target is 16-bit PCM with the file's own channels and rate, and every
  // conversion below uses it.
  const WAVEFORMATEX pcm = SuggestPCMFormat(w.Format());
  ASSERT_EQ(pcm.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(pcm.wBitsPerSample, 16);
  EXPECT_EQ(pcm.nChannels, w.Format()->nChannels);
  EXPECT_EQ(pcm.nSamplesPerSec, w.Format()->nSamplesPerSec);

  const auto whole = ConvertAll(w.Format(), w.data, &pcm, 8192);
  // Converting one block per call must give the same bytes as 8192 at once, so the output may not
  // depend on where chunks end.
  const auto pieces = ConvertAll(w.Format(), w.data, &pcm, 1);  // one block per call
  EXPECT_EQ(whole, pieces);

  const auto ours = acmtest::AsSamples(whole);
  const auto ref = acmtest::FfmpegDecode(path);
  ASSERT_FALSE(ref.empty());
  if (c.exact) {
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_TRUE(ours == ref);
  } else {
    // Same decoder, but the container path may add or drop a frame of
    // priming; align on the best offset and compare the body closely.
    ASSERT_NEAR(double(ours.size()), double(ref.size()), 2 * 1152.0 * c.channels);
    const size_t ch = size_t(c.channels);
    long best = 0;
    double bestErr = 1e300;
    // Tries each shift of up to 2304 frames and sums the squared difference on channel 0 over
    // frames 4000 to 7999, skipping frames outside either decode.
    for (long off = -2304; off <= 2304; ++off) {
      double err = 0;
      for (size_t i = 4000; i < 8000; ++i) {
        const long j = long(i) + off;
        if (j < 0 || size_t(j) * ch >= ref.size() || i * ch >= ours.size()) continue;
        const double d = double(ours[i * ch]) - ref[size_t(j) * ch];
        err += d * d;
      }
      if (err < bestErr) bestErr = err, best = off;
    }
    // The RMS error at the best shift must stay under 8, dividing by 4000 even when frames were
    // skipped.
    EXPECT_LT(std::sqrt(bestErr / 4000), 8.0) << "offset " << best;
  }
  // The tone itself: 440 Hz on the left, 1000 Hz on the right.
  const double rate = pcm.nSamplesPerSec;
  // A 0.2 s window starting at 0.1 s; at 22050 Hz that is frames 2205 to 6614.
  const size_t from = size_t(rate * 0.1), n = size_t(rate * 0.2);
  // The threshold is 0.2 x 32768 x 0.125, about 819; the right channel's 440 Hz must stay under a
  // tenth of that, about 82.
  EXPECT_GT(acmtest::ToneLevel(ours, c.channels, 0, rate, 440, from, n), 0.2 * 32768 * 0.125);
  if (c.channels == 2) {
    EXPECT_GT(acmtest::ToneLevel(ours, 2, 1, rate, 1000, from, n), 0.2 * 32768 * 0.125);
    EXPECT_LT(acmtest::ToneLevel(ours, 2, 1, rate, 440, from, n), 0.02 * 32768 * 0.125);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AcmDecodesRealFiles,
    ::testing::Values(DecodeCase{"msadpcm_mono", 1, "-ar 22050 -acodec adpcm_ms", true},
                      DecodeCase{"msadpcm_stereo", 2, "-ar 22050 -acodec adpcm_ms", true},
                      DecodeCase{"ima_stereo", 2, "-ar 22050 -acodec adpcm_ima_wav", true},
                      DecodeCase{"mulaw", 1, "-ar 8000 -acodec pcm_mulaw", true},
                      DecodeCase{"alaw_stereo", 2, "-ar 8000 -acodec pcm_alaw", true},
                      DecodeCase{"gsm", 1, "-ar 8000 -acodec libgsm_ms", true},
                      DecodeCase{"mp3", 2, "-ar 44100 -acodec libmp3lame -b:a 128k", false},
                      DecodeCase{"float", 2, "-ar 44100 -acodec pcm_f32le", true},
                      DecodeCase{"pcm24_extensible", 2, "-ar 48000 -acodec pcm_s24le", true}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// Mu-law at 8 kHz mono to 16-bit stereo at 44.1 kHz takes two stages, and the output must not
// depend on the chunk size.
TEST(AcmConversionStream, MulawToCdStereoRunsThroughTwoStages) {
  ASSERT_TRUE(AcmInitialize());
  const std::string path = acmtest::MakeWithFfmpeg("mulaw", 1, "-ar 8000 -acodec pcm_mulaw");
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  const WAVEFORMATEX cd = Pcm(16, 2, 44100);
  ASSERT_TRUE(CanConvert(w.Format(), &cd, true));
  PMMConversionStream s = OpenConversionStream(w.Format(), &cd, nullptr, true, 8192);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Stages.size(), 2u);
  CloseConversionStream(s);

  const auto out = acmtest::AsSamples(ConvertAll(w.Format(), w.data, &cd, 8192));
  const auto small = acmtest::AsSamples(ConvertAll(w.Format(), w.data, &cd, 100));
  EXPECT_TRUE(out == small);
  // Rate: 0.5 s of 8 kHz become 0.5 s at 44.1 kHz (a wrong rate or a drift
  // shows as a length error far beyond the resampler's few samples).
  EXPECT_NEAR(double(out.size()) / 2, 22050.0, 64.0);
  // Both channels carry the tone at the right pitch, through to the end.
  for (int ch = 0; ch < 2; ++ch) {
    // Windows of 4410 frames (0.1 s) at frames 2000 and 17000 check the tone near both ends; the
    // 480 Hz probe close by must stay low, so the pitch is right.
    EXPECT_GT(acmtest::ToneLevel(out, 2, ch, 44100, 440, 2000, 4410), 3000.0) << ch;
    EXPECT_GT(acmtest::ToneLevel(out, 2, ch, 44100, 440, 17000, 4410), 3000.0) << ch;
    EXPECT_LT(acmtest::ToneLevel(out, 2, ch, 44100, 480, 17000, 4410), 300.0) << ch;
  }
  // Against ffmpeg's own resampled decode of the same file.
  const auto ref = acmtest::FfmpegDecode(path, "-af 'pan=stereo|c0=c0|c1=c0' -ar 44100");
  ASSERT_FALSE(ref.empty());
  double err = 0;
  size_t n = 0;
  // Compares interleaved samples of frames 2000 to 19999, stopping at the shorter of the two
  // decodes.
  for (size_t i = 2000 * 2; i < 20000 * 2 && i < ref.size() && i < out.size(); ++i, ++n) {
    const double d = double(out[i]) - ref[i];
    err += d * d;
  }
  // The RMS error must stay below 5% of the reference's left-channel RMS over the same span.
  EXPECT_LT(std::sqrt(err / double(n)), 0.05 * acmtest::Rms(ref, 2, 0, 2000, 20000));
}

TEST(AcmConversionStream, EightBitMonoToCdStereoChunkedEqualsWhole) {
  ASSERT_TRUE(AcmInitialize());
  const std::string path = acmtest::TempDir() + "/u8_22050.wav";
  // sox makes 0.5 s of a 440 Hz sine at half level as unsigned 8-bit mono at 22050 Hz.
  ASSERT_TRUE(acmtest::Run("sox -n -r 22050 -c 1 -b 8 -e unsigned-integer " + path + " synth 0.5 sine 440 vol 0.5"));
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  ASSERT_EQ(w.Format()->wBitsPerSample, 8);
  const WAVEFORMATEX cd = Pcm(16, 2, 44100);
  const auto whole = ConvertAll(w.Format(), w.data, &cd, 8192);
  // Pieces of 1, 37 and 1000 bytes must give the same bytes as the whole.
  for (uint32_t piece : {1u, 37u, 1000u}) EXPECT_TRUE(ConvertAll(w.Format(), w.data, &cd, piece) == whole) << piece;
  const auto s = acmtest::AsSamples(whole);
  EXPECT_NEAR(double(s.size()) / 2, 22050.0, 64.0);
  const auto ref = acmtest::FfmpegDecode(path, "-af 'pan=stereo|c0=c0|c1=c0' -ar 44100");
  double err = 0;
  size_t n = 0;
  // Frames 1000 to 19999 against ffmpeg's resampled stereo decode, with the same 5% bound as the
  // mu-law test.
  for (size_t i = 1000 * 2; i < 20000 * 2 && i < ref.size() && i < s.size(); ++i, ++n) {
    const double d = double(s[i]) - ref[i];
    err += d * d;
  }
  EXPECT_LT(std::sqrt(err / double(n)), 0.05 * acmtest::Rms(ref, 2, 0, 1000, 20000));
}

TEST(AcmConversionStream, StereoResamplingKeepsChannelsPitchAndLength) {
  ASSERT_TRUE(AcmInitialize());
  const std::string path = acmtest::MakeWithFfmpeg("cd_stereo", 2, "-ar 44100 -acodec pcm_s16le");
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  struct Case { uint16_t bits, channels; uint32_t rate; };
  // Down to 11025 Hz, up to 100000, to 8 bits at 4000 Hz, and to four channels at 96000.
  for (const Case c : {Case{16, 2, 11025}, Case{16, 2, 100000}, Case{8, 2, 4000}, Case{16, 4, 96000}}) {
    const WAVEFORMATEX dst = Pcm(c.bits, c.channels, c.rate);
    auto bytes = ConvertAll(w.Format(), w.data, &dst, 8192);
    EXPECT_TRUE(ConvertAll(w.Format(), w.data, &dst, 333) == bytes) << c.rate;
    std::vector<int16_t> out;
    if (c.bits == 8) {
      // 8-bit output is widened to 16 bits for the checks; PcmConvertBits returns the bytes
      // written, which trims the vector sized at twice the input.
      std::vector<uint8_t> wide(bytes.size() * 2);
      wide.resize(PcmConvertBits(16, wide.data(), 8, bytes.data(), uint32_t(bytes.size())));
      out = acmtest::AsSamples(wide);
    } else {
      out = acmtest::AsSamples(bytes);
    }
    const size_t frames = out.size() / c.channels;
    // Half a second of source gives 0.5 x rate frames, within 64; at 11025 that is 5512.5.
    EXPECT_NEAR(double(frames), 0.5 * c.rate, 64.0) << c.rate;  // no drift, right rate
    const double rate = c.rate;
    const size_t from = size_t(rate * 0.3), n = size_t(rate * 0.1);
    for (int ch = 0; ch < c.channels; ++ch) {
      // Left (and back left) carry 440 Hz, right (and back right) 1000 Hz.
      const double want = ch % 2 == 0 ? 440 : 1000, other = ch % 2 == 0 ? 1000 : 440;
      // A tone at or above half the rate cannot be carried, so its checks would be skipped; at the
      // lowest rate here, 4000, half is 2000, above both tones.
      if (want >= rate / 2) continue;
      EXPECT_GT(acmtest::ToneLevel(out, c.channels, ch, rate, want, from, n), 2000.0) << c.rate << "/" << ch;
      EXPECT_LT(acmtest::ToneLevel(out, c.channels, ch, rate, other, from, n), 200.0) << c.rate << "/" << ch;
    }
    // Only 16-bit stereo outputs are compared with ffmpeg's own resample, over 0.05 s to 0.45 s.
    if (c.channels == 2 && c.bits == 16) {
      const auto ref = acmtest::FfmpegDecode(path, "-ar " + std::to_string(c.rate));
      double err = 0;
      size_t k = 0;
      for (size_t i = size_t(rate * 0.05) * 2; i < size_t(rate * 0.45) * 2 && i < ref.size() && i < out.size();
           ++i, ++k) {
        const double d = double(out[i]) - ref[i];
        err += d * d;
      }
      EXPECT_LT(std::sqrt(err / double(k)), 0.05 * acmtest::Rms(ref, 2, 0)) << c.rate;
    }
  }
}

// FormatsDiffer weighs only tag, bits, channels and rate, and a null second format is no
// difference; an identical pair counts as convertible, yet no stream opens for it.
TEST(AcmConversionStream, RoutesAndRefusals) {
  ASSERT_TRUE(AcmInitialize());
  const WAVEFORMATEX a = Pcm(16, 2, 44100), b = Pcm(8, 1, 22050);
  EXPECT_TRUE(FormatsDiffer(&a, &b));
  EXPECT_FALSE(FormatsDiffer(&a, nullptr));
  WAVEFORMATEX c = a;
  c.nAvgBytesPerSec = 1;  // only tag, bits, channels and rate count
  EXPECT_FALSE(FormatsDiffer(&a, &c));
  EXPECT_TRUE(CanConvert(&a, &a, true));
  EXPECT_FALSE(CanConvert(&a, nullptr, true));
  EXPECT_EQ(OpenConversionStream(&a, &a, nullptr, true, 4096), nullptr);  // nothing to do
  const WAVEFORMATEX unknown = Coded(0x1234, 1, 8000, 1, 8);
  EXPECT_FALSE(CanConvert(&unknown, &a, true));
  EXPECT_EQ(OpenConversionStream(&unknown, &a, nullptr, true, 4096), nullptr);
  const WAVEFORMATEX three = Pcm(16, 3, 44100);
  // Stereo to three channels is refused when the last argument is false.
  EXPECT_FALSE(CanConvert(&a, &three, false));
  EXPECT_EQ(SuggestPCMFormat(&unknown).wFormatTag, 0);
  // A user buffer is where the source goes; the chunk is whole blocks.
  std::vector<uint8_t> mine(4096);
  // 4099 is cut to whole 4-byte blocks of 16-bit stereo, 1024 blocks or 4096 bytes; the given
  // buffer takes the source and the stream records that it does not own it.
  PMMConversionStream s = OpenConversionStream(&a, &b, mine.data(), false, 4099);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SourceBuffer, mine.data());
  EXPECT_FALSE(s->OwnsSource);
  EXPECT_EQ(s->Chunk, 4096u);
  std::fill(mine.begin(), mine.end(), 0);
  EXPECT_GT(ConvertChunk(s, 4096), 0);
  // Reset drops pending output.
  ResetConversionStream(s);
  // After a reset the read position has caught up with the output length, so nothing is left to
  // read.
  EXPECT_EQ(s->ReadPosition, s->OutputLength);
  CloseConversionStream(s);
  CloseConversionStream(nullptr);
}

TEST(AcmConversionStream, DamagedDataConvertsWithoutFailing) {
  ASSERT_TRUE(AcmInitialize());
  // A fixed seed gives the same junk on every run.
  std::mt19937 rng(3);
  struct Case { const char* name; std::string args; int channels; };
  const Case cases[] = {{"msadpcm_mono", "-ar 22050 -acodec adpcm_ms", 1},
                        {"gsm", "-ar 8000 -acodec libgsm_ms", 1},
                        {"mp3", "-ar 44100 -acodec libmp3lame -b:a 128k", 2}};
  const WAVEFORMATEX cd = Pcm(16, 2, 44100);
  for (const Case& c : cases) {
    WaveFile w;
    ASSERT_TRUE(acmtest::ReadWave(acmtest::MakeWithFfmpeg(c.name, c.channels, c.args), w));
    std::vector<uint8_t> junk(w.data.size());
    for (auto& b : junk) b = uint8_t(rng());
    // Random bytes in the file's format only have to convert without failing; the output is not
    // checked.
    ConvertAll(w.Format(), junk, &cd, 8192);
    // Truncated, and cut at an odd size.
    std::vector<uint8_t> cut(w.data.begin(), w.data.begin() + long(w.data.size() / 3 + 1));
    // A third of the data plus one byte must still give some output.
    const auto out = ConvertAll(w.Format(), cut, &cd, 8192);
    EXPECT_GT(out.size(), 0u) << c.name;
  }
}

}  // namespace
