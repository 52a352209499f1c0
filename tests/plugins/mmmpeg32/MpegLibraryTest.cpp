// The MPEG decoder library through its C interface, against mpg123's own
// decode of the same real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "plugins/abi/MpegApi.h"
#include "plugins/abi/MpegFrame.h"
#include "support/MpegFixtures.h"

using namespace mpegtest;

// The info record is packed: its fields go into the assertions by value
// (unary +), as the assertion macros take references and a reference to a
// packed field may be misaligned.
namespace {

struct Handle {
  explicit Handle(MpegCallback cb = nullptr, void* user = nullptr) { h = mpeg_Init(&status, cb, user); }
  ~Handle() { mpeg_Done(&h); }
  MpegHandle h = nullptr;
  int32_t status = -1;
};

MpegFileInfo Info(MpegHandle h) {
  MpegFileInfo i{};
  EXPECT_EQ(mpeg_GetFileInfo(h, &i), MPEG_OK);
  return i;
}

std::vector<int16_t> ReadAll(MpegHandle h, int32_t chunk = 4608) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(chunk) / 2);
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t n = mpeg_ReadDataBytes(h, buf.data(), chunk);
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
    if (mpeg_GetDone(h)) break;
  }
  return out;
}

std::string Text(int32_t code) {
  char buf[256];
  mpeg_GetErrorText(code, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(MpegLibrary, VersionCodesAndRefusedCrypto) {
  EXPECT_GE(mpeg_Version(), 25);
  Handle d;
  ASSERT_EQ(d.status, MPEG_OK);
  ASSERT_NE(d.h, nullptr);
  EXPECT_TRUE(mpeg_GetEmpty(d.h));
  for (int32_t code = MPEG_OK; code <= MPEG_ERR_LAST; ++code) EXPECT_FALSE(Text(code).empty()) << code;
  char buf[256] = "x";
  EXPECT_EQ(mpeg_GetErrorText(999, buf, sizeof buf), MPEG_ERR_PARAM);
  EXPECT_STREQ(buf, "");
  // No hook is no decryption; a real hook is refused with a text that says so.
  EXPECT_EQ(mpeg_SetDecryptCallback(d.h, nullptr, nullptr), MPEG_OK);
  EXPECT_EQ(mpeg_SetDecryptMode(d.h, 0), MPEG_OK);
  auto hook = [](void*, void*, int32_t, void*) -> int32_t { return 0; };
  EXPECT_EQ(mpeg_SetDecryptCallback(d.h, hook, nullptr), MPEG_ERR_NODECRYPT);
  EXPECT_EQ(mpeg_SetDecryptMode(d.h, 1), MPEG_ERR_NODECRYPT);
  EXPECT_NE(Text(MPEG_ERR_NODECRYPT).find("not supported"), std::string::npos);
  EXPECT_EQ(mpeg_EncryptFile(d.h, "x.mp3", 0, 0, 0), MPEG_ERR_NOENCRYPT);
  EXPECT_NE(Text(MPEG_ERR_NOENCRYPT).find("not supported"), std::string::npos);
  EXPECT_EQ(mpeg_SetFileName(d.h, "/no/such/file.mp3"), MPEG_ERR_OPEN);
  EXPECT_LT(mpeg_ReadDataBytes(d.h, buf, 4), 0);
  mpeg_Done(&d.h);
  EXPECT_EQ(d.h, nullptr);
}

// Every kind of file a slot holds decodes to mpg123's samples, sample for
// sample, with the length known exactly before the first read.
TEST(MpegLibrary, FilesDecodeLikeMpg123WithExactLength) {
  auto& fx = Fixtures::Get();
  struct Case {
    std::string file;
    uint8_t version;
    uint32_t layer, rate, channels;
    std::string reference;  // the file mpg123 decodes, if another
  };
  const std::vector<Case> cases = {
      {fx.Cbr(), MPEG_VERSION_1, 3, 44100, 2, ""},
      {fx.Vbr(), MPEG_VERSION_1, 3, 44100, 2, ""},
      {fx.VbrNoTag(), MPEG_VERSION_1, 3, 44100, 2, ""},
      {fx.Mp2(), MPEG_VERSION_1, 2, 44100, 2, ""},
      {fx.Mono22050(), MPEG_VERSION_2LSF, 3, 22050, 1, ""},
      {fx.Mono8000(), MPEG_VERSION_2LSF, 3, 8000, 1, ""},
      {fx.Id3Picture(), MPEG_VERSION_1, 3, 44100, 2, ""},
      {fx.Atx(), MPEG_VERSION_1, 2, 44100, 2, fx.Mp2()},
      {fx.Junk(), MPEG_VERSION_1, 3, 44100, 2, fx.Cbr()},
      {fx.MpegInWave(), MPEG_VERSION_1, 3, 44100, 2, ""},
      {fx.Mp2InWave(), MPEG_VERSION_1, 2, 44100, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(c.file.empty());
    struct Seen {
      int calls = 0;
      uint32_t frames = 0;
      MpegHandle h = nullptr;
    } seen;
    auto cb = [](int32_t, void* user) {
      auto* s = static_cast<Seen*>(user);
      ++s->calls;
      MpegFileInfo i{};
      if (s->h && mpeg_GetFileInfo(s->h, &i) == MPEG_OK) s->frames = i.Frames;
    };
    Handle d(cb, &seen);
    seen.h = d.h;
    ASSERT_EQ(mpeg_SetFileName(d.h, c.file.c_str()), MPEG_OK);
    EXPECT_EQ(seen.calls, 1) << "the callback runs before the selection returns";
    EXPECT_GT(seen.frames, 0u) << "and the properties can be read in it";
    EXPECT_FALSE(mpeg_GetEmpty(d.h));
    const MpegFileInfo i = Info(d.h);
    EXPECT_EQ(+i.Version, c.version);
    EXPECT_EQ(+i.Lsf25, c.rate == 8000 ? 1 : 0);
    EXPECT_EQ(+i.Layer, c.layer);
    EXPECT_EQ(+i.SampleRate, c.rate);
    EXPECT_EQ(+i.Channels, c.channels);
    EXPECT_EQ(+i.Mode == MPEG_MODE_SINGLE, c.channels == 1);
    EXPECT_NEAR(+i.FrameDuration, +i.SamplesPerFrame * 1000.0 / c.rate, 1e-9);
    const Pcm& ref = fx.Reference(c.reference.empty() ? c.file : c.reference);
    ASSERT_EQ(ref.channels, static_cast<int>(c.channels));
    ASSERT_GT(ref.Frames(), 0u);
    EXPECT_EQ(+i.Samples, ref.Frames()) << "exact length";
    EXPECT_NEAR(+i.Length, static_cast<double>(ref.Frames()) * 1000.0 / c.rate, 0.5);
    // The frames hold the decoded samples plus encoder delay and padding.
    EXPECT_NEAR(double(+i.Frames) * +i.SamplesPerFrame, double(ref.Frames()), double(+i.SamplesPerFrame) * 3);

    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    const auto pcm = ReadAll(d.h, 6000);
    EXPECT_TRUE(mpeg_GetDone(d.h));
    ASSERT_EQ(pcm.size(), ref.samples.size());
    EXPECT_TRUE(pcm == ref.samples) << "sample for sample";
    EXPECT_EQ(mpeg_ReadDataBytes(d.h, seen.h ? const_cast<int16_t*>(pcm.data()) : nullptr, 0), 0);
    EXPECT_EQ(mpeg_CloseFile(d.h), MPEG_OK);
  }
}

TEST(MpegLibrary, SeeksAreSampleExactAndResetRestarts) {
  auto& fx = Fixtures::Get();
  for (const std::string& file : {fx.Vbr(), fx.VbrNoTag(), fx.Mp2(), fx.Mono8000()}) {
    SCOPED_TRACE(file);
    Handle d;
    ASSERT_EQ(mpeg_SetFileName(d.h, file.c_str()), MPEG_OK);
    const MpegFileInfo i = Info(d.h);
    const Pcm& ref = fx.Reference(file);
    const size_t ch = i.Channels;
    // Before opening the position is kept for the open; afterwards it seeks.
    ASSERT_EQ(mpeg_SetPosition(d.h, 20), MPEG_OK);
    EXPECT_EQ(mpeg_GetPosition(d.h), 20);
    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    for (int32_t frame : {20, 3, 0, static_cast<int32_t>(i.Frames / 2), static_cast<int32_t>(i.Frames) - 3}) {
      if (frame != 20) {
        ASSERT_EQ(mpeg_SetPosition(d.h, frame), MPEG_OK);
      }
      EXPECT_EQ(mpeg_GetPosition(d.h), frame);
      std::vector<int16_t> got(1152 * ch);
      const int32_t n = mpeg_ReadDataBytes(d.h, got.data(), static_cast<int32_t>(got.size() * 2));
      const size_t at = static_cast<size_t>(frame) * i.SamplesPerFrame * ch;
      ASSERT_LE(at, ref.samples.size());
      const size_t expect = std::min(got.size(), ref.samples.size() - at);
      ASSERT_EQ(static_cast<size_t>(n), expect * 2) << frame;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(expect), ref.samples.begin() + static_cast<long>(at)))
          << "frame " << frame;
    }
    // Beyond the end is the end.
    ASSERT_EQ(mpeg_SetPosition(d.h, static_cast<int32_t>(+i.Frames) + 100), MPEG_OK);
    EXPECT_TRUE(mpeg_GetDone(d.h));
    char buf[64];
    EXPECT_EQ(mpeg_ReadDataBytes(d.h, buf, 64), 0);
    ASSERT_EQ(mpeg_ResetFile(d.h), MPEG_OK);
    EXPECT_FALSE(mpeg_GetDone(d.h));
    EXPECT_TRUE(ReadAll(d.h) == ref.samples);
  }
}

TEST(MpegLibrary, ChannelModesGiveOneChannel) {
  auto& fx = Fixtures::Get();
  const Pcm& ref = fx.Reference(fx.Cbr());
  struct Case {
    uint8_t mode;
    int (*pick)(int l, int r);
  };
  const Case cases[] = {{MPEG_CHANNELS_LEFT, [](int l, int) { return l; }},
                        {MPEG_CHANNELS_RIGHT, [](int, int r) { return r; }},
                        {MPEG_CHANNELS_DOWNMIX, [](int l, int r) { return (l + r) >> 1; }}};
  for (const Case& c : cases) {
    Handle d;
    ASSERT_EQ(mpeg_SetChannelMode(d.h, c.mode), MPEG_OK);
    uint8_t mode = 99;
    mpeg_GetChannelMode(d.h, &mode);
    EXPECT_EQ(mode, c.mode);
    ASSERT_EQ(mpeg_SetFileName(d.h, fx.Cbr().c_str()), MPEG_OK);
    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    const auto pcm = ReadAll(d.h, 1000);
    ASSERT_EQ(pcm.size(), ref.Frames());
    size_t wrong = 0;
    for (size_t f = 0; f < pcm.size(); ++f) {
      if (pcm[f] != c.pick(ref.samples[2 * f], ref.samples[2 * f + 1])) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << int(c.mode);
  }
  Handle d;
  EXPECT_EQ(mpeg_SetChannelMode(d.h, 4), MPEG_ERR_PARAM);
}

TEST(MpegLibrary, TagsVbriAndExactScan) {
  auto& fx = Fixtures::Get();
  Handle d;
  MpegID3Tag tag{};
  ASSERT_EQ(mpeg_SetFileName(d.h, fx.Id3Picture().c_str()), MPEG_OK);
  ASSERT_TRUE(mpeg_ReadID3Tag(d.h, &tag));
  EXPECT_EQ(std::string(tag.Title, 7), "Cuewell");
  EXPECT_GT(+Info(d.h).StreamOffset, 300000u) << "the picture tag is passed over";
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_XING);
  // Two files joined: the first one's Info header speaks of half the stream.
  const std::string joined = fx.Path("joined.mp3");
  WriteFile(joined, ReadFile(fx.Cbr()) + ReadFile(fx.Cbr()));
  ASSERT_EQ(mpeg_SetFileName(d.h, joined.c_str()), MPEG_OK);
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_SCAN);
  EXPECT_GT(+Info(d.h).Samples, 2 * fx.Reference(fx.Cbr()).Frames());
  ASSERT_EQ(mpeg_SetFileName(d.h, fx.Cbr().c_str()), MPEG_OK);
  EXPECT_FALSE(mpeg_ReadID3Tag(d.h, &tag));
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_XING);
  const MpegFileInfo tagged = Info(d.h);
  ASSERT_EQ(mpeg_ScanFile(d.h, 0, 0, 0), MPEG_OK);
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_SCAN);
  EXPECT_EQ(+Info(d.h).Samples, +tagged.Samples) << "the scan agrees with the Info header";
  EXPECT_EQ(mpeg_ScanFileEx(d.h, 1, 0), MPEG_ERR_PARAM);
  ASSERT_EQ(mpeg_SetExactPosition(d.h, 1), MPEG_OK);
  ASSERT_EQ(mpeg_SetFileName(d.h, fx.Vbr().c_str()), MPEG_OK);
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_SCAN);
  EXPECT_EQ(+Info(d.h).Samples, fx.Reference(fx.Vbr()).Frames());
  ASSERT_EQ(mpeg_SetExactPosition(d.h, 0), MPEG_OK);

  // A VBRI header (as Fraunhofer encoders write it) leads a tagless stream:
  // its frame count is the length and its frame is not played.
  const std::string plain = ReadFile(fx.VbrNoTag());
  std::string vbri = plain.substr(0, 4);
  vbri[2] = static_cast<char>((vbri[2] & 0x0F) | 0x90);  // 128 kbit/s: 417 bytes
  vbri[2] = static_cast<char>(vbri[2] & ~0x02);           // no padding
  vbri.resize(417, '\0');
  const uint32_t frames = static_cast<uint32_t>(fx.Reference(fx.VbrNoTag()).Frames() / 1152);
  std::memcpy(&vbri[36], "VBRI", 4);
  const uint32_t bytes = static_cast<uint32_t>(vbri.size() + plain.size());
  for (int k = 0; k < 4; ++k) {
    vbri[36 + 10 + k] = static_cast<char>(bytes >> (24 - 8 * k));
    vbri[36 + 14 + k] = static_cast<char>(frames >> (24 - 8 * k));
  }
  const std::string path = fx.Path("vbri.mp3");
  WriteFile(path, vbri + plain);
  ASSERT_EQ(mpeg_SetFileName(d.h, path.c_str()), MPEG_OK);
  EXPECT_EQ(+Info(d.h).LengthSource, MPEG_LENGTH_VBRI);
  EXPECT_EQ(+Info(d.h).Frames, frames);
  ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
  EXPECT_TRUE(ReadAll(d.h) == fx.Reference(fx.VbrNoTag()).samples);
}

// Hostile input either plays the valid frames or is refused; it never
// crashes or hangs.
TEST(MpegLibrary, HostileInput) {
  auto& fx = Fixtures::Get();
  Handle d;
  std::mt19937 rng(11);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xFF);
  const std::string noise = fx.Path("noise.mp3");
  WriteFile(noise, random);
  const int32_t rc = mpeg_SetFileName(d.h, noise.c_str());
  if (rc == MPEG_OK) {
    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    ReadAll(d.h);
  } else {
    EXPECT_EQ(rc, MPEG_ERR_NOSTREAM);
    EXPECT_TRUE(mpeg_GetEmpty(d.h));
  }
  WriteFile(noise, "");
  EXPECT_EQ(mpeg_SetFileName(d.h, noise.c_str()), MPEG_ERR_NOSTREAM);
  EXPECT_EQ(mpeg_SetFileName(d.h, fx.Dir().c_str()), MPEG_ERR_OPEN) << "a folder";

  // A frame header that promises more than the file holds.
  const std::string cbr = ReadFile(fx.Cbr());
  WriteFile(noise, cbr.substr(0, 4));
  EXPECT_EQ(mpeg_SetFileName(d.h, noise.c_str()), MPEG_ERR_NOSTREAM);

  // Cut at every 997th byte: the Info header still speaks of the whole file.
  const Pcm& ref = fx.Reference(fx.Cbr());
  for (size_t cut = 997; cut < cbr.size(); cut += 997) {
    WriteFile(noise, cbr.substr(0, cut));
    if (mpeg_SetFileName(d.h, noise.c_str()) != MPEG_OK) continue;
    // Selected without a callback, the stream is measured at the open: a
    // few frames that the encoder's delay takes whole are no stream.
    const int32_t open = mpeg_OpenFile(d.h);
    if (open == MPEG_ERR_NOSTREAM && cut < 4 * 417) continue;
    ASSERT_EQ(open, MPEG_OK) << cut;
    const auto pcm = ReadAll(d.h, 8192);
    EXPECT_TRUE(mpeg_GetDone(d.h));
    ASSERT_LE(pcm.size(), ref.samples.size()) << cut;
    EXPECT_LT(+Info(d.h).Samples, ref.Frames() + 1) << cut;
  }
}

TEST(MpegLibrary, AbortFromAnotherThreadEndsTheRead) {
  auto& fx = Fixtures::Get();
  // 40 s of the recording, so a read of all of it takes a while.
  const std::string longWav = fx.Path("long.wav"), longMp3 = fx.Path("long.mp3");
  ASSERT_TRUE(mpegtest::RunTool("sox '" + fx.Music() + "' '" + longWav + "' repeat 12"));
  ASSERT_TRUE(mpegtest::RunTool("lame --quiet -b 128 '" + longWav + "' '" + longMp3 + "'"));
  Handle d;
  ASSERT_EQ(mpeg_SetFileName(d.h, longMp3.c_str()), MPEG_OK);
  ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
  const uint64_t all = Info(d.h).Samples * 4;
  std::vector<char> buf(all);
  std::atomic<bool> started{false}, finished{false};
  int32_t n = -1;
  std::thread reader([&] {
    started = true;
    n = mpeg_ReadDataBytes(d.h, buf.data(), static_cast<int32_t>(all));
    finished = true;
  });
  while (!started) std::this_thread::yield();
  while (!finished) mpeg_AbortReadData(d.h);
  reader.join();
  EXPECT_GE(n, 0);
  EXPECT_LT(static_cast<uint64_t>(n), all) << "the read came back early";
  EXPECT_FALSE(mpeg_GetDone(d.h));
  // The next read goes on where the aborted one stopped.
  EXPECT_GT(mpeg_ReadDataBytes(d.h, buf.data(), 4608), 0);
}

// ---------------------------------------------------------------------------
// Files as stations have them: edited, damaged, joined, tagged.

namespace {

uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}
void PutBe32(std::string& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
}

// Offsets of the frames of a lame file (MPEG 1 layer 3, 44.1 kHz), its
// Info frame first when it has one.
std::vector<size_t> FrameOffsets(const std::string& b) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 4 <= b.size() && uint8_t(b[p]) == 0xFF;) {
    static const int kRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    at.push_back(p);
    p += 144 * kRates[uint8_t(b[p + 2]) >> 4] * 1000 / 44100 + ((uint8_t(b[p + 2]) >> 1) & 1);
  }
  return at;
}

// The decode of a file selected with a callback (measured at once).
struct Decoded {
  int32_t select = -1;
  MpegFileInfo info{};
  std::vector<int16_t> pcm;
};
Decoded Decode(const std::string& file) {
  auto cb = [](int32_t, void*) {};
  Handle d(cb, nullptr);
  Decoded r;
  r.select = mpeg_SetFileName(d.h, file.c_str());
  if (r.select != MPEG_OK) return r;
  r.info = Info(d.h);
  EXPECT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
  r.pcm = ReadAll(d.h, 6000);
  EXPECT_TRUE(mpeg_GetDone(d.h));
  EXPECT_EQ(r.pcm.size(), size_t{+r.info.Samples} * +r.info.Channels) << "as long as announced";
  return r;
}

}  // namespace

// A header's frame count is taken only when it fits the stream; otherwise the
// frames are counted and every one is played, with the encoder's delay and
// padding still cut.
TEST(MpegLibrary, LyingHeadersArePutAsideAndEveryFramePlays) {
  auto& fx = Fixtures::Get();
  const std::string cbr = ReadFile(fx.Cbr()), vbr = ReadFile(fx.Vbr()), plain = ReadFile(fx.VbrNoTag());
  const size_t info = cbr.find("Info"), xing = vbr.find("Xing");
  ASSERT_NE(info, std::string::npos);
  ASSERT_NE(xing, std::string::npos);
  // A VBRI header frame (as Fraunhofer encoders write it) before a tagless
  // stream, with the byte and frame counts given.
  auto vbri = [&](uint32_t frames) {
    std::string f = plain.substr(0, 4);
    f[2] = static_cast<char>(((f[2] & 0x0F) | 0x90) & ~0x02);  // 128 kbit/s, no padding: 417 bytes
    f.resize(417, '\0');
    std::memcpy(&f[36], "VBRI", 4);
    PutBe32(f, 36 + 10, static_cast<uint32_t>(f.size() + plain.size()));
    PutBe32(f, 36 + 14, frames);
    return f + plain;
  };
  struct Case {
    std::string name, bytes, reference;
    bool exact;  // sample for sample; else the length within one frame
  };
  std::string countOnly = cbr;
  PutBe32(countOnly, info + 4, 1);  // only the frame flag: the fields behind it no longer match
  PutBe32(countOnly, info + 8, 100);
  std::vector<Case> cases;
  cases.push_back({"info-100.mp3", cbr, fx.Cbr(), true});
  PutBe32(cases.back().bytes, info + 8, 100);
  cases.push_back({"info-flag-100.mp3", countOnly, fx.Cbr(), false});
  cases.push_back({"xing-100.mp3", vbr, fx.Vbr(), true});
  PutBe32(cases.back().bytes, xing + 8, 100);
  cases.push_back({"xing-double.mp3", vbr, fx.Vbr(), true});
  PutBe32(cases.back().bytes, xing + 8, 2 * Be32(vbr, xing + 8));
  cases.push_back({"vbri-100.mp3", vbri(100), fx.VbrNoTag(), true});
  cases.push_back({"vbri-huge.mp3", vbri(0x7FFFFFFF), fx.VbrNoTag(), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(fx.Path(c.name), c.bytes);
    const Decoded d = Decode(fx.Path(c.name));
    ASSERT_EQ(d.select, MPEG_OK);
    const Pcm& ref = fx.Reference(c.reference);
    EXPECT_EQ(+d.info.LengthSource, MPEG_LENGTH_SCAN);
    EXPECT_NEAR(+d.info.Length, static_cast<double>(ref.Frames()) * 1000.0 / 44100, c.exact ? 0.5 : 27);
    if (c.exact) {
      EXPECT_TRUE(d.pcm == ref.samples) << d.pcm.size() << " of " << ref.samples.size();
    } else {
      EXPECT_NEAR(double(d.pcm.size()), double(ref.samples.size()), 1152 * 2);
    }
  }
  // A variable stream lengthened by a tenth behind a header that counts six
  // copies and gives no byte count: samples of it cannot tell (the stream
  // is long enough to be sampled), so its frames are counted, all of them.
  const std::vector<size_t> at = FrameOffsets(vbr);
  ASSERT_GT(at.size(), 100u);
  const std::string audio = vbr.substr(at[1]);
  const uint32_t frames = static_cast<uint32_t>(at.size() - 1);
  std::string head = vbr.substr(0, at[1]);
  PutBe32(head, xing + 4, Be32(vbr, xing + 4) & ~2u);
  PutBe32(head, xing + 8, 6 * frames);
  std::string longer = head;
  for (int k = 0; k < 6; ++k) longer += audio;
  const size_t tenth = frames * 6 / 10;
  longer += audio.substr(0, at[1 + tenth] - at[1]);
  ASSERT_GT(longer.size(), 300000u);
  WriteFile(fx.Path("xing-no-bytes-longer.mp3"), longer);
  const Decoded d = Decode(fx.Path("xing-no-bytes-longer.mp3"));
  ASSERT_EQ(d.select, MPEG_OK);
  EXPECT_EQ(+d.info.LengthSource, MPEG_LENGTH_SCAN);
  EXPECT_NEAR(double(d.pcm.size() / 2), double((6 * frames + tenth) * 1152 - 529), 1152);
}

// Bytes that are no frames in the middle of a stream are passed over as
// mpg123 and ffmpeg do; nothing of the stream is lost, and the start trim
// stays.
TEST(MpegLibrary, DamageIsPassedOver) {
  auto& fx = Fixtures::Get();
  const std::string cbr = ReadFile(fx.Cbr());
  const std::vector<size_t> frames = FrameOffsets(cbr);
  ASSERT_GT(frames.size(), 100u);
  const Pcm& ref = fx.Reference(fx.Cbr());
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string junk(10240, '\0');
    for (char& c : junk) c = static_cast<char>(rng() & 0xFF);
    // Between two frames the stream is whole again: the decode is the
    // undamaged one. Inside a frame, that frame is lost and the decoder
    // finds its feet within a few frames.
    const size_t between = frames[10 + seed * 5];
    const std::string name = "damaged" + std::to_string(seed) + ".mp3";
    WriteFile(fx.Path(name), cbr.substr(0, between) + junk + cbr.substr(between));
    Decoded d = Decode(fx.Path(name));
    ASSERT_EQ(d.select, MPEG_OK);
    EXPECT_TRUE(d.pcm == ref.samples) << d.pcm.size() << " of " << ref.samples.size();
    const size_t inside = between + 100 + seed * 7;
    WriteFile(fx.Path(name), cbr.substr(0, inside) + junk + cbr.substr(inside));
    d = Decode(fx.Path(name));
    ASSERT_EQ(d.select, MPEG_OK);
    ASSERT_EQ(d.pcm.size(), ref.samples.size());
    const size_t tail = ref.samples.size() - 44100 * 2;
    EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.begin() + 2 * 1152 * 10, ref.samples.begin())) << "the start is cut as before";
    EXPECT_TRUE(std::equal(d.pcm.begin() + static_cast<long>(tail), d.pcm.end(), ref.samples.begin() + static_cast<long>(tail)))
        << "the last second is the undamaged decode";
  }
}

// Two files joined, 44.1 and 48 kHz: both parts play, the second resampled
// to the first's rate.
TEST(MpegLibrary, RateChangeMidStreamPlaysBothParts) {
  auto& fx = Fixtures::Get();
  const std::string joined = fx.Path("joined-44-48.mp3");
  WriteFile(joined, ReadFile(fx.Cbr()) + ReadFile(fx.Cbr48k()));
  const Decoded d = Decode(joined);
  ASSERT_EQ(d.select, MPEG_OK);
  EXPECT_EQ(+d.info.SampleRate, 44100u);
  const Pcm& first = fx.Reference(fx.Cbr());
  // The first part as mpg123 decodes it (its padding is not cut: the
  // stream goes on).
  ASSERT_GT(d.pcm.size(), first.samples.size());
  EXPECT_TRUE(std::equal(first.samples.begin(), first.samples.end(), d.pcm.begin()));
  // The second part against mpg123's decode of the 48 kHz file taken to
  // 44.1 kHz by sox. Its Info frame is not played, its encoder delay is.
  fx.Reference(fx.Cbr48k());
  const std::string up = fx.Path("second-44100.wav");
  ASSERT_TRUE(RunTool("sox '" + fx.Cbr48k() + ".ref.wav' -r 44100 '" + up + "'"));
  const Pcm second = ReadPcmWave(up);
  ASSERT_GT(second.Frames(), 44100u);
  const std::vector<int16_t> got =
      Channel(std::vector<int16_t>(d.pcm.begin() + static_cast<long>(first.samples.size()), d.pcm.end()), 2, 0);
  const std::vector<int16_t> want = Channel(second.samples, 2, 0);
  const long lag = BestLag(want, got, 1400).first;
  // From the second frame of the part on: the first one still overlaps
  // the last of the other part in the decoder.
  EXPECT_GE(Correlation(want, got, lag, 1152, want.size()), 0.999) << "at lag " << lag;
  // Both parts whole: each file's decode, less the trims mpg123 makes at
  // the second part's start and the first part's end (a frame each).
  EXPECT_NEAR(double(d.pcm.size() / 2), double(first.Frames() + second.Frames()), 2 * 1152);
}

// Free format (a bit rate no header index names) as mpg123 plays it.
TEST(MpegLibrary, FreeFormatPlays) {
  auto& fx = Fixtures::Get();
  const Decoded d = Decode(fx.FreeFormat());
  ASSERT_EQ(d.select, MPEG_OK);
  EXPECT_EQ(+d.info.BitRate, 400u);
  EXPECT_TRUE(d.pcm == fx.Reference(fx.FreeFormat()).samples);
}

// Tags: a footer that does not fit is no tag, a fitting one is cut, and any
// number of chained ID3v2 headers are passed over.
TEST(MpegLibrary, TagsThatDoNotFitAreIgnored) {
  auto& fx = Fixtures::Get();
  const std::string cbr = ReadFile(fx.Cbr());
  auto apeFooter = [](uint32_t size, uint32_t flags) {
    std::string f = "APETAGEX";
    for (uint32_t v : {2000u, size, 1u, flags}) {
      for (int k = 0; k < 4; ++k) f += static_cast<char>(v >> (8 * k));
    }
    return f + std::string(8, '\0');
  };
  std::string item = std::string("\x04\0\0\0\0\0\0\0", 8) + "Year" + '\0' + "2024";
  std::string chained;
  for (int k = 0; k < 200000; ++k) chained += std::string("ID3\x03\0\0\0\0\0\0", 10);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ape-too-big.mp3", cbr + apeFooter(10000000, 0x80000000u)},
      {"ape-too-big-id3v1.mp3", cbr + apeFooter(0x7FFFFFFF, 0) + "TAG" + std::string(125, ' ')},
      {"ape-good.mp3", cbr + item + apeFooter(static_cast<uint32_t>(item.size() + 32), 0)},
      {"id3-chained.mp3", chained + cbr},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    WriteFile(fx.Path(name), bytes);
    const Decoded d = Decode(fx.Path(name));
    ASSERT_EQ(d.select, MPEG_OK);
    EXPECT_TRUE(d.pcm == fx.Reference(fx.Cbr()).samples);
  }
}

// Without a header the bit rate reported is the stream's average, not the
// first frame's.
TEST(MpegLibrary, VbrWithoutHeaderReportsTheAverage) {
  auto& fx = Fixtures::Get();
  const std::string bytes = ReadFile(fx.VbrNoTag());
  const Decoded d = Decode(fx.VbrNoTag());
  ASSERT_EQ(d.select, MPEG_OK);
  EXPECT_EQ(+d.info.Vbr, 1);
  const double seconds = double(+d.info.Frames) * 1152 / 44100;
  EXPECT_NEAR(+d.info.BitRate, static_cast<double>(bytes.size() * 8) / seconds / 1000, 1.0);
  MpegFrameHeader first;
  ASSERT_TRUE(ParseMpegFrameHeader(reinterpret_cast<const uint8_t*>(bytes.data()), first));
  EXPECT_NE(+d.info.BitRate, uint32_t(first.BitRate));
}

// Files other tools make decode as ffmpeg decodes them: the same sound
// (correlation >= 0.999) and length within one frame.
TEST(MpegLibrary, OtherEncodersDecodeLikeFfmpeg) {
  auto& fx = Fixtures::Get();
  const std::vector<std::string> files = {
      fx.Ffmpeg("ffmpeg-vbr.mp3", "-c:a libmp3lame -q:a 2"), fx.Ffmpeg("ffmpeg-shine.mp3", "-c:a libshine -b:a 128k"),
      fx.Ffmpeg("ffmpeg.mp2", "-c:a mp2 -b:a 192k"), fx.TwolameMono(), fx.Mp2InWave()};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    const Decoded d = Decode(file);
    ASSERT_EQ(d.select, MPEG_OK);
    const Pcm ref = fx.FfmpegDecode(file);
    ASSERT_EQ(ref.channels, static_cast<int>(+d.info.Channels));
    const auto [lag, c] = BestLag(Channel(ref.samples, ref.channels, 0), Channel(d.pcm, ref.channels, 0), 1200);
    EXPECT_GE(c, 0.999) << "lag " << lag;
    EXPECT_NEAR(double(d.pcm.size() / static_cast<size_t>(ref.channels)), double(ref.Frames()), 1152);
  }
}

// Selecting reads the start and the end of a file; measuring reads it once
// more at most, a long stream in two halves at once that join up.
TEST(MpegLibrary, ProbeReadsTheEndsAndMeasuringOnePass) {
  auto& fx = Fixtures::Get();
  // 100 times the tagless VBR stream: about 5 MB without a header.
  const std::string one = ReadFile(fx.VbrNoTag());
  std::string big;
  for (int k = 0; k < 100; ++k) big += one;
  const std::string path = fx.Path("long-notag.mp3");
  WriteFile(path, big);
  auto readBytes = [] {
    const std::string io = ReadFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? uint64_t{0} : std::stoull(io.substr(at + 7));
  };
  Handle probe;
  uint64_t before = readBytes();
  ASSERT_EQ(mpeg_SetFileName(probe.h, path.c_str()), MPEG_OK);
  EXPECT_FALSE(mpeg_GetEmpty(probe.h));
  const uint64_t probed = readBytes() - before;
  EXPECT_LT(probed, 300000u) << "the start and the end only";
  auto cb = [](int32_t, void*) {};
  Handle load(cb, nullptr);
  before = readBytes();
  ASSERT_EQ(mpeg_SetFileName(load.h, path.c_str()), MPEG_OK);
  const uint64_t loaded = readBytes() - before;
  EXPECT_LT(loaded, big.size() + 600000u) << "one pass";
  const Pcm& ref = fx.Reference(fx.VbrNoTag());
  const uint32_t frames = static_cast<uint32_t>(ref.Frames() / 1152);
  EXPECT_EQ(+Info(load.h).Frames, 100 * frames);
  // Frame 40 of the 77th copy decodes as frame 40 of the file (the frames
  // before it, which a seek decodes first, are the same too).
  ASSERT_EQ(mpeg_OpenFile(load.h), MPEG_OK);
  ASSERT_EQ(mpeg_SetPosition(load.h, static_cast<int32_t>(76 * frames + 40)), MPEG_OK);
  std::vector<int16_t> got(1152 * 2);
  ASSERT_EQ(mpeg_ReadDataBytes(load.h, got.data(), 1152 * 4), 1152 * 4);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.samples.begin() + 40 * 1152 * 2));
}

// ---------------------------------------------------------------------------
// A long stream without a header frame, for a caller that takes the news of
// a count: selected with an estimate, decoded at once, counted on the
// library's own thread.

namespace {

// What the callbacks saw: the info at the selection, and the news of the
// count (which comes on the counting thread, or on the thread of a seek that
// could not wait for it).
struct Seen {
  MpegHandle h = nullptr;
  MpegFileInfo selected{};
  std::mutex mu;
  std::condition_variable cv;
  int news = 0;
  std::atomic<bool> gone{false};  // set once the handle is done
  std::atomic<int> late{0};       // news after that

  static void Selected(int32_t, void* self) {
    auto* s = static_cast<Seen*>(self);
    EXPECT_EQ(mpeg_GetFileInfo(s->h, &s->selected), MPEG_OK);
  }
  static void Counted(int32_t, void* self) {
    auto* s = static_cast<Seen*>(self);
    if (s->gone.load()) s->late.fetch_add(1);
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->news;
    s->cv.notify_all();
  }
  // The news, waited for as an event (the bound only keeps a broken count
  // from hanging the run).
  bool WaitForNews() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(2), [this] { return news > 0; });
  }
};

// A handle whose selection and count report to seen.
struct CountingHandle {
  explicit CountingHandle(Seen& seen) {
    h = mpeg_Init(&status, &Seen::Selected, &seen);
    seen.h = h;
    EXPECT_EQ(mpeg_SetMeasuredCallback(h, &Seen::Counted, &seen), MPEG_OK);
  }
  ~CountingHandle() { mpeg_Done(&h); }
  MpegHandle h = nullptr;
  int32_t status = -1;
};

// 100 copies of the tagless VBR stream (about 5 MB, long enough to be
// counted in the background), and its decode as a count at the selection
// makes it. Damaged: 10 KB of noise half a second in, which the count
// leaves out of the decoder's view.
struct LongStream {
  std::string path;
  Decoded counted;
  static LongStream Make(bool damaged) {
    auto& fx = Fixtures::Get();
    const std::string one = ReadFile(fx.VbrNoTag());
    std::string big;
    for (int k = 0; k < 100; ++k) big += one;
    if (damaged) {
      std::mt19937 rng(7);
      std::string junk(10240, '\0');
      for (char& c : junk) c = static_cast<char>(rng() & 0xFF);
      big.insert(FrameOffsets(one)[20], junk);
    }
    LongStream l;
    l.path = fx.Path(damaged ? "long-notag-background-damaged.mp3" : "long-notag-background.mp3");
    WriteFile(l.path, big);
    l.counted = Decode(l.path);
    return l;
  }
  static const LongStream& Get(bool damaged = false) {
    static const LongStream clean = Make(false);
    static const LongStream hurt = Make(true);
    return damaged ? hurt : clean;
  }
};

}  // namespace

// The selection reports an estimate; the decode starts on it at once, and
// the count, when it comes, turns the report exact. On a whole stream the
// decode goes on without a sample lost or repeated: all of it equals the
// decode counted at the selection. A decoder that met damage before the
// count came (the count's view leaves the noise out) starts again on the
// count's view at the sample it stands at: from there on it is the counted
// decode too.
TEST(MpegLibrary, CountInTheBackgroundEstimateThenExact) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "whole");
    const LongStream& ls = LongStream::Get(damaged);
    ASSERT_EQ(ls.counted.select, MPEG_OK);
    const MpegFileInfo exact = ls.counted.info;
    ASSERT_EQ(+exact.LengthSource, MPEG_LENGTH_SCAN);
    Seen seen;
    CountingHandle d(seen);
    ASSERT_EQ(mpeg_SetFileName(d.h, ls.path.c_str()), MPEG_OK);
    const MpegFileInfo& first = seen.selected;
    EXPECT_EQ(+first.LengthSource, MPEG_LENGTH_ESTIMATE);
    EXPECT_NEAR(double(+first.Frames), double(+exact.Frames), 0.1 * +exact.Frames);
    EXPECT_NEAR(double(+first.Length), double(+exact.Length), 0.1 * +exact.Length);
    EXPECT_NEAR(double(+first.BitRate), double(+exact.BitRate), 0.1 * +exact.BitRate);
    EXPECT_EQ(+first.SampleRate, +exact.SampleRate);
    EXPECT_EQ(+first.Channels, +exact.Channels);
    EXPECT_EQ(+first.Vbr, 1);
    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    std::vector<int16_t> pcm(200000);
    ASSERT_EQ(mpeg_ReadDataBytes(d.h, pcm.data(), 400000), 400000);
    ASSERT_TRUE(seen.WaitForNews());
    const MpegFileInfo now = Info(d.h);
    EXPECT_EQ(+now.LengthSource, MPEG_LENGTH_SCAN);
    EXPECT_EQ(+now.Frames, +exact.Frames);
    EXPECT_EQ(+now.Samples, +exact.Samples);
    EXPECT_EQ(+now.Length, +exact.Length);
    EXPECT_EQ(+now.BitRate, +exact.BitRate);
    const std::vector<int16_t> rest = ReadAll(d.h, 6000);
    EXPECT_TRUE(mpeg_GetDone(d.h));
    const std::vector<int16_t>& ref = ls.counted.pcm;
    ASSERT_EQ(pcm.size() + rest.size(), ref.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ref.begin() + static_cast<long>(pcm.size())));
    if (!damaged) {
      EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), ref.begin()));
    }
  }
}

// A seek before the count is there lands on the sample asked (the count is
// made for it), at the start or deep in; the news comes all the same. Reset
// (the loop's wrap) needs no count.
TEST(MpegLibrary, SeeksDuringTheBackgroundCountAreExact) {
  const LongStream& ls = LongStream::Get();
  const std::vector<int16_t>& ref = ls.counted.pcm;
  const uint32_t frames = +ls.counted.info.Frames;
  for (const uint32_t frame : {0u, 41u, frames / 2 + 7, frames - 3}) {
    SCOPED_TRACE(frame);
    Seen seen;
    CountingHandle d(seen);
    ASSERT_EQ(mpeg_SetFileName(d.h, ls.path.c_str()), MPEG_OK);
    ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
    ASSERT_EQ(mpeg_SetPosition(d.h, static_cast<int32_t>(frame)), MPEG_OK);
    EXPECT_EQ(mpeg_GetPosition(d.h), static_cast<int32_t>(frame));
    std::vector<int16_t> got(1152 * 2 * 2);
    const size_t at = size_t{frame} * 1152 * 2;
    const size_t want = std::min(got.size(), ref.size() - at);
    ASSERT_EQ(mpeg_ReadDataBytes(d.h, got.data(), static_cast<int32_t>(got.size() * 2)),
              static_cast<int32_t>(want * 2));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(want), ref.begin() + static_cast<long>(at)));
    ASSERT_EQ(mpeg_ResetFile(d.h), MPEG_OK);
    ASSERT_EQ(mpeg_ReadDataBytes(d.h, got.data(), 4608), 4608);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2304, ref.begin()));
    ASSERT_TRUE(seen.WaitForNews());
    EXPECT_EQ(+Info(d.h).Frames, frames);
  }
}

// A handle that goes, or selects again, while its count runs stops and
// joins the count: no news comes after it is done (and the sanitizers see
// no thread outlive its handle).
TEST(MpegLibrary, EndingWhileCountingJoinsTheCount) {
  const LongStream& ls = LongStream::Get();
  auto& fx = Fixtures::Get();
  for (int round = 0; round < 4; ++round) {
    Seen seen;
    {
      CountingHandle d(seen);
      ASSERT_EQ(mpeg_SetFileName(d.h, ls.path.c_str()), MPEG_OK);
      if (round % 2 == 1) {
        ASSERT_EQ(mpeg_OpenFile(d.h), MPEG_OK);
        std::vector<int16_t> buf(2304);
        ASSERT_GT(mpeg_ReadDataBytes(d.h, buf.data(), 4608), 0);
      }
      if (round >= 2) {
        // Another file while counting: the count of the first goes with it.
        ASSERT_EQ(mpeg_SetFileName(d.h, fx.Cbr().c_str()), MPEG_OK);
        EXPECT_NE(+Info(d.h).LengthSource, MPEG_LENGTH_ESTIMATE);
      }
    }
    seen.gone.store(true);
    EXPECT_EQ(seen.late.load(), 0);
  }
}
