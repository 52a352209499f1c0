// The FFmpeg file class: every format against ffmpeg's own decode of the same
// file (made at test time from one tone with noise), exact lengths, seeks that
// land on the sample, the class's place in the registry, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/sources/MMAVFile.h"
#include "engine/sources/MMAudio.h"
#include "support/CodecCarts.h"
#include "support/TempDir.h"

namespace {

using codeccarts::RunTool;

struct Format {
  const char* name;      // file name, its extension picks the container
  const char* encode;    // ffmpeg's arguments from the source to the file
  int rate;              // of the source
  int channels;          // of the source
  bool lossless;         // then sample for sample
  int frame;             // one codec frame, in samples of the decoded rate
  const char* reference = "";  // ffmpeg's arguments for the reference decode
};

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"t.flac", "-c:a flac", 44100, 2, true, 4608},
      {"mono48.flac", "-c:a flac", 48000, 1, true, 4608},
      {"s24.flac", "-c:a flac -sample_fmt s32", 96000, 2, true, 4608},
      {"hires.flac", "-c:a flac -sample_fmt s32", 192000, 2, false, 4608, "-ar 96000"},
      {"surround.flac", "-c:a flac -af 'pan=5.1|FL=c0|FR=c1|FC=c0|LFE=c1|BL=c0|BR=c1'", 44100, 2, false, 4608,
       "-ac 2"},
      {"t.ogg", "-c:a libvorbis -q:a 5", 44100, 2, false, 2048},
      {"t.opus", "-c:a libopus -b:a 128k", 48000, 2, false, 960},
      {"from44.opus", "-c:a libopus -b:a 96k", 44100, 2, false, 960},
      {"aac.m4a", "-c:a aac -b:a 160k", 44100, 2, false, 1024},
      {"t.aac", "-c:a aac -b:a 160k", 44100, 2, false, 1024},
      {"alac.m4a", "-c:a alac", 44100, 2, true, 4096},
      {"t.aiff", "-c:a pcm_s16be", 44100, 2, true, 1},
      {"t.wv", "-c:a wavpack", 22050, 1, true, 22050},
      {"t.mka", "-c:a libvorbis", 32000, 2, false, 2048},
  };
  return formats;
}

std::string Folder() {
  static const testsupport::TempDir folder("cuewell-avfile");
  return folder.Path().string();
}

// A tone with pink noise (so that every band carries something; a fixed
// seed, so that a damaged copy is damaged the same way every run) for the
// lossless formats, 16-bit; tones only for the lossy ones: AAC codes noise as
// noise (its decoder draws it anew), which no seek can reproduce.
std::string Source(int rate, int channels, double seconds, bool noise = true) {
  const std::string path = Folder() + "/src-" + std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                           std::to_string(int(seconds * 1000)) + (noise ? "n" : "t") + ".wav";
  if (std::filesystem::exists(path)) return path;
  const std::string r = std::to_string(rate), d = std::to_string(seconds);
  const std::string second = noise ? "anoisesrc=c=pink:a=0.3:s=1:r=" + r + ":d=" + d
                                   : "sine=frequency=1250:beep_factor=3:sample_rate=" + r + ":duration=" + d;
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + r + ":duration=" + d +
                          " -f lavfi -i " + second + " -filter_complex amix=inputs=2:normalize=0 -ac " +
                          std::to_string(channels) + " -c:a pcm_s16le '" + path + "'";
  return RunTool(cmd) ? path : "";
}

std::string Make(const Format& f, double seconds = 2.3) {
  const std::string path = Folder() + "/" + f.name;
  if (std::filesystem::exists(path)) return path;
  const std::string src = Source(f.rate, f.channels, seconds, f.lossless);
  if (src.empty()) return "";
  return RunTool("ffmpeg -v error -y -i '" + src + "' " + f.encode + " '" + path + "'") ? path : "";
}

std::vector<int16_t> Reference(const Format& f, const std::string& path) {
  const std::string raw = path + ".ref.raw";
  if (!RunTool("ffmpeg -v error -y -i '" + path + "' " + f.reference + " -f s16le -c:a pcm_s16le '" + raw + "'"))
    return {};
  const std::string b = testsupport::ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

std::vector<int16_t> ReadAll(cuewell::av::Decoder& d, int64_t chunk = 1000) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(size_t(chunk) * d.Info().Channels);
  for (;;) {
    const int64_t n = d.Read(buf.data(), chunk);
    EXPECT_GE(n, 0) << d.ErrorText();
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n * d.Info().Channels);
  }
  return out;
}

// Correlation of a with b over their common part.
double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : (aa == bb ? 1.0 : 0.0);
}

void ExpectSame(const Format& f, const int16_t* ours, const int16_t* ref, size_t n, const std::string& what) {
  if (f.lossless) {
    size_t first = 0;
    while (first < n && ours[first] == ref[first]) ++first;
    EXPECT_EQ(first, n) << f.name << " " << what << ": first difference at sample " << first;
  } else {
    EXPECT_GE(Correlation(ours, ref, n), 0.999) << f.name << " " << what;
  }
}

TEST(AVFile, EachFormatDecodesAsFfmpegDoesWithItsExactLengthAndSeeksToTheSample) {
  for (const Format& f : Formats()) {
    SCOPED_TRACE(f.name);
    const std::string path = Make(f);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << f.name;
    const std::vector<int16_t> ref = Reference(f, path);
    ASSERT_FALSE(ref.empty());
    std::string error;
    auto d = OpenAVDecoder(path, error);
    ASSERT_TRUE(d) << error;
    const int ch = d->Info().Channels;
    const int64_t refFrames = int64_t(ref.size()) / ch;
    EXPECT_LE(std::llabs(d->Info().Frames - refFrames), f.frame)
        << "length " << d->Info().Frames << ", ffmpeg's " << refFrames;
    const std::vector<int16_t> all = ReadAll(*d);
    EXPECT_EQ(int64_t(all.size()) / ch, d->Info().Frames) << "delivered other than the length it gave";
    ExpectSame(f, all.data(), ref.data(), std::min(all.size(), ref.size()), "whole");
    // Seeks back and forth: the sound from there is the whole decode's.
    for (const int64_t at : {d->Info().Frames * 3 / 5, int64_t{12345}, int64_t{0}, d->Info().Frames - 777}) {
      ASSERT_TRUE(d->Seek(at)) << d->ErrorText();
      EXPECT_EQ(d->Position(), at);
      const int64_t want = std::min<int64_t>(4096, d->Info().Frames - at);
      std::vector<int16_t> part(size_t(want) * ch);
      ASSERT_EQ(d->Read(part.data(), want), want);
      ExpectSame(f, part.data(), all.data() + at * ch, part.size(), "from " + std::to_string(at));
    }
  }
}

TEST(AVFile, TakesOnlyWhatTheMpegAndWaveClassesLeaveAndPlaysThroughTheAudioFile) {
  const auto& registry = FileClassRegistry();
  ASSERT_GE(registry.size(), 3u);
  EXPECT_EQ(registry[0].FileClass.Name, "TMMMPEGFile");
  EXPECT_EQ(registry[1].FileClass.Name, "TMMWaveFile");
  EXPECT_EQ(registry[2].FileClass.Name, "TMMAVFile");
  EXPECT_NE(AudioFileFilter().find("*.flac"), std::string::npos);
  // Extensions are matched whole and in any case.
  const std::string flacCopy = Make(Formats()[0]);
  ASSERT_FALSE(flacCopy.empty());
  for (const char* name : {"x.FLAC", "x.mp", "x.a", "x.fla"}) {
    const std::string path = Folder() + "/" + name;
    std::filesystem::copy_file(flacCopy, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(TMMAVFile::ClassCanOpen(path), std::string(name) == "x.FLAC") << name;
  }

  const std::string flac = Make(Formats()[0]);
  ASSERT_FALSE(flac.empty());
  // A FLAC file without an extension is probed and taken; a WAVE file stays
  // the WAVE class's.
  const std::string bare = Folder() + "/noextension";
  std::filesystem::copy_file(flac, bare, std::filesystem::copy_options::overwrite_existing);
  for (const std::string& name : {flac, bare}) {
    TMMAudioFile a;
    a.SetFileName(name);
    ASSERT_EQ(a.FileType(), ftAVCodec) << name;
    EXPECT_EQ(a.Length(), 2300) << name;
    a.SetPosition(1000);
    EXPECT_EQ(a.Position(), 1000);
  }
  const std::string wav = Source(44100, 2, 0.5);
  TMMAudioFile w;
  w.SetFileName(wav);
  EXPECT_EQ(w.FileType(), ftWave);
}

TEST(AVFile, DamagedFilesGiveAnErrorNamingTheFileOrPlayWhatDecodesNeverMore) {
  const std::string flac = Make(Formats()[0]);
  const std::string m4a = Make(Formats()[8]);
  const std::string ogg = Make(Formats()[5]);
  ASSERT_FALSE(flac.empty() || m4a.empty() || ogg.empty());
  const std::string flacBytes = testsupport::ReadFile(flac);
  const std::string m4aBytes = testsupport::ReadFile(m4a);
  const std::string oggBytes = testsupport::ReadFile(ogg);
  std::string noisy = flacBytes;
  for (size_t i = 8000; i < noisy.size(); i += 97) noisy[i] = char(noisy[i] ^ 0x5A);
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;  // else the load names the file
  };
  const std::vector<Case> cases = {
      {"empty.ogg", "", false},
      {"text.m4a", "this is not audio at all\n", false},
      {"header-only.flac", flacBytes.substr(0, 42), false},
      {"half.flac", flacBytes.substr(0, flacBytes.size() / 2), true},
      {"noisy.flac", noisy, true},
      {"headers.ogg", oggBytes.substr(0, 6000), false},
      {"cut.ogg", oggBytes.substr(0, oggBytes.size() * 3 / 4), true},
      {"no-moov.m4a", m4aBytes.substr(0, 64), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Folder() + "/" + c.name;
    testsupport::WriteFile(path, c.bytes);
    TMMAudioFile a;
    if (!c.loads) {
      try {
        a.SetFileName(path);
        FAIL() << "loaded";
      } catch (const EMMError& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_NO_THROW(a.SetFileName(path));
    std::string error;
    auto d = OpenAVDecoder(path, error);
    ASSERT_TRUE(d) << error;
    // Whatever decodes, to the length it promised and not a frame more.
    const std::vector<int16_t> all = ReadAll(*d, 4096);
    EXPECT_EQ(int64_t(all.size()) / d->Info().Channels, d->Info().Frames);
  }
}

}  // namespace
