// The audio file component and the MPEG file source on real files made by
// lame, twolame, ffmpeg and sox, against mpg123's own decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/sources/MMAudio.h"
#include "engine/sources/mpegsynth/MpegSynth.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "support/MpegFixtures.h"
#include "support/WaveTestUtil.h"

using mpegtest::Fixtures;
using mpegtest::Pcm;

namespace {

// Plays a loaded component without a device: its own chain walk and fills of
// `chunk` bytes until the data ends.
std::vector<int16_t> Drain(TMMAudioFile& a, int32_t chunk = 4096, bool* sawFiller = nullptr) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(chunk) / 2);
  for (int guard = 0; guard < 100000; ++guard) {
    bool more = false;
    const int32_t n = a.ReadBuffer(buf.data(), chunk, more);
    if (!more && n == 4 && sawFiller) *sawFiller = true;
    if (!more && n == 4) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
    if (!more) break;
  }
  return out;
}

void Start(TMMAudioFile& a) {
  a.OpenChain(4096);
  a.StartChain();
}

// Message boxes shown while it lives.
struct Boxes {
  Boxes() {
    cuewell::platform::SetMessageBoxHook([this](const std::string&, const std::string& text) { texts.push_back(text); });
  }
  ~Boxes() { cuewell::platform::SetMessageBoxHook(nullptr); }
  std::vector<std::string> texts;
};

// Loads the decoder library from another place while it lives.
struct LibraryFrom {
  explicit LibraryFrom(const std::string& name) {
    UnloadMpegLibrary();
    SetMpegLibraryName(name);
  }
  ~LibraryFrom() {
    UnloadMpegLibrary();
    SetMpegLibraryName("MMMPEG32.DLL");
  }
};

std::string Copy(const std::string& from, const std::string& name) {
  const std::string to = Fixtures::Get().Path(name);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

constexpr size_t kRamp = 88;  // 1 ms of 44.1 kHz stereo, in samples

// n copies of file one after another: a long stream without a header.
std::string Repeated(const std::string& file, int n, const wavetest::TempDir& dir, const std::string& name) {
  const std::string one = wavetest::ReadFile(file);
  std::string bytes;
  for (int k = 0; k < n; ++k) bytes += one;
  const std::string path = dir.File(name);
  wavetest::WriteFile(path, bytes);
  return path;
}

}  // namespace

TEST(FileClassRegistry, MpegFirstThenWaveAndTheFilterText) {
  const auto& reg = FileClassRegistry();
  ASSERT_GE(reg.size(), 2u);
  EXPECT_EQ(reg[0].FileClass.Name, "TMMMPEGFile");
  EXPECT_EQ(reg[0].Priority, 1);
  EXPECT_EQ(reg[1].FileClass.Name, "TMMWaveFile");
  EXPECT_EQ(reg[1].Priority, 5);
  // The FFmpeg class (priority 10) follows with its own choices.
  const std::string filter = AudioFileFilter();
  EXPECT_EQ(filter.rfind("All Audio Files (*.mp2;*.mp3;*.atx;*.wav;*.flac;", 0), 0u) << filter;
  EXPECT_NE(filter.find("|MPEG Files (*.mp?;*.atx)|*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx|Wave Files(*.wav)|*.wav|"
                        "FLAC Files (*.flac)|*.flac|"),
            std::string::npos)
      << filter;
  RegisterFileClass(MpegFileClass(), 9);  // listed already: ignored
  EXPECT_EQ(FileClassRegistry().size(), reg.size());
}

// Which class takes a file: the extension first, then the content.
TEST(AudioFile, TheRightClassTakesEachFile) {
  auto& fx = Fixtures::Get();
  wavetest::TempDir dir;
  const std::string miw = fx.MpegInWave();
  const std::string pcm = dir.File("tone");
  ASSERT_TRUE(wavetest::Sox(pcm + ".wav", "-r 44100 -c 2 -b 16", 0.5));
  std::filesystem::rename(pcm + ".wav", pcm);
  wavetest::WriteFile(dir.File("text.wav"), "no sound in here");
  wavetest::WriteFile(dir.File("noise.mp3"), std::string(5000, '\x55'));
  struct Case {
    std::string file;
    TMMAudioFileType type;  // ftNone with raise: not an audio file
    bool raises;
  };
  const std::vector<Case> cases = {
      {miw, ftWave, false},
      {Copy(miw, "mpeg-in-wave.mp3"), ftMpeg, false},
      {Copy(miw, "mpeg-in-wave"), ftMpeg, false},
      {pcm, ftWave, false},
      {fx.Atx(), ftMpeg, false},
      {dir.File("missing.mp3"), ftNone, false},
      {dir.File("text.wav"), ftNone, true},
      {dir.File("noise.mp3"), ftNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TMMAudioFile a;
    if (c.raises) {
      try {
        a.SetFileName(c.file);
        ADD_FAILURE() << "no error";
      } catch (const EMMAudioError& e) {
        EXPECT_STREQ(e.what(), "This is not a valid Audiofile");
      }
    } else {
      a.SetFileName(c.file);
    }
    EXPECT_EQ(a.FileType(), c.type);
    EXPECT_EQ(a.IsEmpty(), c.type == ftNone);
    EXPECT_EQ(a.Length() >= 500, c.type != ftNone) << a.Length();
    if (c.type != ftNone) {
      EXPECT_TRUE(a.WaveFormat() && a.WaveFormat()->wFormatTag == WAVE_FORMAT_PCM) << "PCM leaves the component";
    }
  }
}

TEST(AudioFile, WithoutTheLibraryOrWithAnOldOne) {
  auto& fx = Fixtures::Get();
  const std::string mp3 = fx.Cbr();
  wavetest::TempDir dir;
  ASSERT_TRUE(wavetest::Sox(dir.File("a.wav"), "-r 44100 -c 2 -b 16", 0.2));
  {
    LibraryFrom lib(dir.File("MMMPEG32.DLL"));  // a folder without it
    Boxes boxes;
    TMMAudioFile a;
    a.SetFileName(dir.File("a.wav"));
    EXPECT_TRUE(boxes.texts.empty()) << "a .wav never touches the library";
    EXPECT_EQ(a.FileType(), ftWave);
    try {
      a.SetFileName(mp3);
      ADD_FAILURE() << "no error";
    } catch (const EMMAudioError& e) {
      EXPECT_STREQ(e.what(), "This is not a valid Audiofile");
    }
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_EQ(boxes.texts[0], "Unable to load MMMPEG32.DLL");
    EXPECT_THROW(TMMMpeg(), EMMMpegError);
  }
  {
    LibraryFrom lib(std::string(CUEWELL_BIN_DIR) + "/mpegstub/MMMPEG32.DLL");
    Boxes boxes;
    EXPECT_FALSE(LoadMpegLibrary());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Invalid Mpeg Decoder DLL version");
  }
  Boxes boxes;
  EXPECT_TRUE(LoadMpegLibrary()) << "the library beside the program";
  EXPECT_TRUE(boxes.texts.empty());
}

// Length is what decoding gives, within one frame, before anything is read;
// the data is mpg123's after the 1 ms ramp.
TEST(AudioFile, MpegLengthAndDataMatchTheDecode) {
  auto& fx = Fixtures::Get();
  for (const std::string& file : {fx.Cbr(), fx.Vbr(), fx.VbrNoTag(), fx.Mp2(), fx.Mono22050(), fx.Mono8000()}) {
    SCOPED_TRACE(file);
    TMMAudioFile a;
    a.SetFileName(file);
    ASSERT_EQ(a.FileType(), ftMpeg);
    const Pcm& ref = fx.Reference(file);
    const auto* src = static_cast<TMMMPEGFile*>(a.FileSource());
    const double frameMs = src->Mpeg().FrameDuration();
    EXPECT_NEAR(a.Length(), static_cast<double>(ref.Frames()) * 1000.0 / ref.rate, frameMs);
    ASSERT_EQ(a.WaveFormat()->nChannels, ref.channels);
    ASSERT_EQ(static_cast<int>(a.WaveFormat()->nSamplesPerSec), ref.rate);
    Start(a);
    const auto out = Drain(a, 3000);
    ASSERT_EQ(out.size(), ref.samples.size());
    const size_t ramp = static_cast<size_t>(ref.rate / 1000 * ref.channels);
    EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(ramp), out.end(), ref.samples.begin() + static_cast<long>(ramp)));
    a.CloseChain();
  }
}

TEST(AudioFile, PositionsInMillisecondsAndASeekToFiveSeconds) {
  auto& fx = Fixtures::Get();
  const Pcm& ref = fx.Reference(fx.Cbr());
  TMMAudioFile a;
  a.SetFileName(fx.Cbr());
  a.SetPosition(5000);
  auto* src = static_cast<TMMMPEGFile*>(a.FileSource());
  EXPECT_NEAR(a.Position(), a.Length(), src->Mpeg().FrameDuration()) << "limited to the length";
  a.SetPosition(0);
  Start(a);
  // 1000 ms is frame 38.28, so frame 38; the library is asked for frame 36
  // and the decoder warms up on 36 and 37.
  a.SetPosition(1000);
  EXPECT_EQ(src->RawPosition(), 38);
  EXPECT_EQ(src->Position(), 993);
  EXPECT_EQ(a.Position(), 1000);
  std::vector<int16_t> buf(2304);
  bool more = false;
  ASSERT_EQ(a.ReadBuffer(buf.data(), 4608, more), 4608);
  EXPECT_TRUE(more);
  EXPECT_TRUE(std::equal(buf.begin() + kRamp, buf.end(), ref.samples.begin() + 38 * 1152 * 2 + kRamp))
      << "the decode at frame 38";
  EXPECT_EQ(a.Position(), 1000 + 26);

  // The file source alone, opened and started: the same numbers.
  TMMMPEGFile f;
  f.SetFileName(fx.Cbr());
  f.ChainOpen();
  f.ChainStart();
  f.SetPosition(1000);
  EXPECT_EQ(f.RawPosition(), 38);
  EXPECT_EQ(f.Position(), 993);
  EXPECT_EQ(f.BlockBytes(), 4608);
}

// Past 2^31 bytes (3 h 23 min of 44.1 kHz stereo): the last minute of a
// four-hour stream starts where it is asked to, is heard (no envelope mutes
// it), counts its position on, and ends.
TEST(AudioFile, PositionsPastTwoGigabytes) {
  LibraryFrom lib(std::string(CUEWELL_BIN_DIR) + "/mpegsynth/MMMPEG32.DLL");
  wavetest::TempDir dir;
  const std::string name = dir.File("four-hours.mp3");
  wavetest::WriteFile(name, "any bytes: the synthetic library plays four hours from them");
  TMMAudioFile a;
  a.SetFileName(name);
  ASSERT_EQ(a.FileType(), ftMpeg);
  const int32_t fourHours = 4 * 3600 * 1000;
  EXPECT_EQ(a.Length(), fourHours);
  const int32_t from = fourHours - 60000;  // 2.54 GB into the stream
  a.SetPosition(from);
  Start(a);
  auto* src = static_cast<TMMMPEGFile*>(a.FileSource());
  const uint64_t first = static_cast<uint64_t>(src->RawPosition()) * 1152;
  EXPECT_NEAR(a.Position(), from, 27);
  std::vector<int16_t> buf(2048);
  uint64_t frames = 0, muted = 0;
  bool more = true;
  for (int guard = 0; more && guard < 10000; ++guard) {
    const int32_t n = a.ReadBuffer(buf.data(), 4096, more);
    if (n == 4 && !more) break;
    for (int32_t k = 0; k < n / 4; ++k, ++frames) {
      const int16_t want = SynthSample(first + frames);
      if (frames >= 44 && buf[2 * static_cast<size_t>(k)] != want) ++muted;
    }
    if (frames == 44100 * 30) {
      EXPECT_NEAR(a.Position(), from + 30000, 27) << "counted on past 2^31 bytes";
    }
  }
  EXPECT_EQ(muted, 0u) << "the sound passes unchanged after the 1 ms ramp";
  EXPECT_NEAR(double(frames), double(kSynthFrames - first), 1);
  EXPECT_NEAR(a.Position(), fourHours, 27);
  EXPECT_FALSE(more);
  a.CloseChain();
}

// Loading an MPEG file reads it once: the class probe looks at the start and
// the end only, the load measures the stream in one pass.
TEST(AudioFile, LoadingReadsTheFileOnce) {
  auto& fx = Fixtures::Get();
  // 40 times the tagless VBR stream: about 2 MB, measured frame by frame.
  wavetest::TempDir dir;
  const std::string path = Repeated(fx.VbrNoTag(), 40, dir, "long.mp3");
  const uint64_t size = std::filesystem::file_size(path);
  auto readBytes = [] {
    const std::string io = wavetest::ReadFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? uint64_t{0} : std::stoull(io.substr(at + 7));
  };
  LoadMpegLibrary();
  TMMAudioFile a;
  const uint64_t before = readBytes();
  a.SetFileName(path);
  const uint64_t read = readBytes() - before;
  ASSERT_EQ(a.FileType(), ftMpeg);
  EXPECT_GT(read, size) << "measured";
  EXPECT_LT(read, size + 700000u) << "once";
}

// A long MPEG file without a header that gives its frames loads with an
// estimated length and plays at once. The count, heard on the main thread,
// puts the exact length in its place: Length and the fade-out follow it,
// and the file ends there (not at the estimate).
TEST(AudioFile, MpegLengthEstimatedThenCounted) {
  // 100 times the tagless VBR stream: about 5 MB.
  wavetest::TempDir dir;
  const std::string path = Repeated(Fixtures::Get().VbrNoTag(), 100, dir, "long.mp3");
  // The same file counted at the selection (a decoder of its own).
  TMMMpeg counted;
  counted.SetFileName(path);
  ASSERT_FALSE(counted.Estimated());
  const int32_t exact = counted.Time();
  const uint64_t samples = counted.Info().Samples;

  TMMAudioFile a;
  int changes = 0;
  a.OnChange = [&](TMMDSPComponent*) { ++changes; };
  a.SetFileName(path);
  ASSERT_EQ(a.FileType(), ftMpeg);
  auto* src = static_cast<TMMMPEGFile*>(a.FileSource());
  ASSERT_TRUE(src->Mpeg().Estimated());
  EXPECT_NEAR(a.Length(), exact, exact * 0.1);
  a.SetFades(0, 500, 0);
  Start(a);
  std::vector<int16_t> buf(2048);
  bool more = false;
  ASSERT_EQ(a.ReadBuffer(buf.data(), 4096, more), 4096);
  uint64_t frames = 1024;
  changes = 0;
  while (src->Mpeg().Estimated()) ASSERT_TRUE(cuewell::platform::WaitAndProcessMessages(120000)) << "the count's news";
  EXPECT_EQ(a.Length(), exact);
  EXPECT_EQ(src->Time(), exact);
  EXPECT_EQ(changes, 1);
  frames += Drain(a, 4096).size() / 2;
  EXPECT_NEAR(double(frames), double(samples), 1024 + 44) << "ends with the fade at the counted end";
  a.CloseChain();
}

TEST(AudioFile, PanLawRampAndGains) {
  struct Pan {
    int32_t volume, panning, left, right;
  };
  for (const Pan& p : {Pan{8192, 16384, 4096, 8192}, Pan{8192, -32768, 8192, 0}, Pan{16384, 0, 16384, 16384},
                       Pan{16384, 32768, 0, 16384}, Pan{10000, -1, 10000, 9999}}) {
    int32_t l = -1, r = -1;
    PanGains(p.volume, p.panning, l, r);
    EXPECT_EQ(l, p.left) << p.volume << " " << p.panning;
    EXPECT_EQ(r, p.right) << p.volume << " " << p.panning;
  }
  // Every sample 1000 on both channels, 0.5 s at 44.1 kHz.
  wavetest::TempDir dir;
  const std::string file = dir.File("dc.wav");
  std::string data;
  for (int i = 0; i < 22050 * 2; ++i) data += wavetest::LE16(1000);
  wavetest::WriteFile(file, wavetest::Riff("WAVE", wavetest::PcmFmt(2, 44100, 16) + wavetest::Chunk("data", data)));
  TMMAudioFile a;
  a.SetFileName(file);
  a.SetVolume(8192);
  a.SetPanning(16384);
  Start(a);
  const auto out = Drain(a);
  ASSERT_EQ(out.size(), 44100u);
  EXPECT_EQ(out[0], 0) << "the ramp starts from silence";
  EXPECT_NEAR(out[2 * 22], 1000 * 4096 / 16384 / 2, 10) << "half the ramp, left";
  EXPECT_NEAR(out[2 * 22 + 1], 1000 * 8192 / 16384 / 2, 10) << "half the ramp, right";
  EXPECT_EQ(out[2 * 100], 250);
  EXPECT_EQ(out[2 * 100 + 1], 500);
  EXPECT_EQ(out[out.size() - 2], 250) << "no fade-out: the gain holds to the end";

  // At unity after the ramp, and 1000 at half the ramp comes out near 500.
  TMMAudioFile b;
  b.SetFileName(file);
  Start(b);
  const auto unity = Drain(b);
  EXPECT_NEAR(unity[2 * 22], 500, 15);
  EXPECT_TRUE(std::all_of(unity.begin() + kRamp, unity.end(), [](int16_t s) { return s == 1000; }));
}

TEST(AudioFile, EndFillerPositionAfterCloseAndFadeOut) {
  wavetest::TempDir dir;
  const std::string file = dir.File("a.wav");
  ASSERT_TRUE(wavetest::Sox(file, "-r 44100 -c 2 -b 16 -e signed-integer", 0.3));
  TMMAudioFile a;
  a.SetFileName(file);
  Start(a);
  std::vector<char> buf(1 << 20);
  bool more = true;
  EXPECT_EQ(a.ReadBuffer(buf.data(), static_cast<int32_t>(buf.size()), more), 0.3 * 176400);
  EXPECT_FALSE(more) << "the last data comes with the end";
  std::memset(buf.data(), 0x7F, 8);
  EXPECT_EQ(a.ReadBuffer(buf.data(), 4096, more), 4) << "then 4 bytes of silence once";
  EXPECT_FALSE(more);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 4, 0), 4);
  EXPECT_EQ(a.ReadBuffer(buf.data(), 4096, more), 0);
  EXPECT_EQ(a.Position(), 300);
  a.StopChain();
  a.CloseChain();
  EXPECT_EQ(a.Position(), 0) << "a closed wave file stands at its start";

  // A fade-out ends the data where it has run out.
  TMMAudioFile b;
  b.SetFileName(file);
  Start(b);
  ASSERT_EQ(b.ReadBuffer(buf.data(), 17640, more), 17640);  // 100 ms
  b.FadeOut(50);
  int32_t total = 0;
  std::vector<int16_t> tail;
  for (int i = 0; i < 100; ++i) {
    const int32_t n = b.ReadBuffer(buf.data(), 1764, more);
    total += n;
    tail.assign(reinterpret_cast<int16_t*>(buf.data()), reinterpret_cast<int16_t*>(buf.data()) + n / 2);
    if (!more) break;
  }
  EXPECT_FALSE(more);
  EXPECT_NEAR(total, 50 * 176.4, 1764) << "about 50 ms more";
  EXPECT_LT(std::abs(tail.empty() ? 0 : tail.back()), 200) << "faded to silence";
}

TEST(MpegFile, ChannelsDisabledSourceAndTheEnd) {
  auto& fx = Fixtures::Get();
  TMMMPEGFile f;
  f.SetFileName(fx.Mono22050());
  EXPECT_EQ(f.Mode(), smSingleChannel);
  EXPECT_EQ(f.Version(), v2LSF);
  EXPECT_EQ(f.WaveFormat()->nChannels, 1);
  EXPECT_EQ(f.WaveFormat()->wBitsPerSample, 16);
  f.SetFileName(fx.Cbr());
  EXPECT_EQ(f.Channels(), 2);
  EXPECT_EQ(f.Layer(), 3);
  EXPECT_EQ(f.BitRate(), 128);
  f.SetChannelMode(cmLeft);
  EXPECT_EQ(f.Channels(), 1) << "one channel of a stereo stream";
  f.SetChannelMode(cmBoth);

  // Disabled: full buffers of zeros, and more to come.
  f.SetEnabled(false);
  f.ChainOpen();
  f.ChainStart();
  EXPECT_THROW(f.SetChannelMode(cmRight), EMMMpegError) << "refused while opened";
  std::vector<char> buf(4096, 1);
  TMMWaveHdr hdr{};
  hdr.wh.lpData = buf.data();
  hdr.wh.dwBufferLength = 4096;
  bool more = false;
  f.BufferLoad(&hdr.wh, more);
  EXPECT_EQ(hdr.wh.dwBytesRecorded, 4096u);
  EXPECT_TRUE(more);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096);
  // Enabled: the buffer holding the last data says so; a looping header
  // starts the stream again instead.
  f.SetEnabled(true);
  f.SetPosition(f.Time() - 10);
  hdr.wh.dwBytesRecorded = 0;
  more = false;
  f.BufferLoad(&hdr.wh, more);
  EXPECT_GT(hdr.wh.dwBytesRecorded, 0u);
  EXPECT_LT(hdr.wh.dwBytesRecorded, 4096u);
  EXPECT_FALSE(more);
  f.SetPosition(f.Time() - 10);
  hdr.Looping = MMTrue;
  f.BufferLoad(&hdr.wh, more);
  EXPECT_TRUE(more);
  EXPECT_TRUE(hdr.Looped);
  EXPECT_EQ(f.RawPosition(), 0);
  f.ChainClose();
  EXPECT_THROW(f.SetFileName(fx.Path("missing.mp3")), EMMMpegError);
  EXPECT_TRUE(f.IsEmpty());
  EXPECT_EQ(f.WaveFormat(), nullptr) << "the format follows the empty decoder";
}
