// Broken files made from real ones: truncated at every chunk boundary, and
// every chunk size set to 0 and to 0xFFFFFFFF. Opening and reading them must
// fail cleanly or stay inside the file; never crash or read outside a buffer.
#include <gtest/gtest.h>

#include <vector>

#include "engine/sources/MMWaveIO.h"
#include "support/WaveTestUtil.h"

using namespace wavetest;

namespace {

// Offsets of every chunk header of a RIFF file (the RIFF header itself, the
// chunks inside it and the sub-chunks of LIST chunks).
std::vector<size_t> ChunkHeaders(const std::string& bytes) {
  std::vector<size_t> out{0};
  std::vector<std::pair<size_t, size_t>> spans{{12, bytes.size()}};
  while (!spans.empty()) {
    auto [at, end] = spans.back();
    spans.pop_back();
    while (at + 8 <= end) {
      out.push_back(at);
      const uint32_t size = GetLE32(bytes, at + 4);
      if (bytes.compare(at, 4, "LIST") == 0) spans.push_back({at + 12, std::min<size_t>(at + 8 + size, end)});
      at += 8 + static_cast<size_t>(size) + (size & 1);
    }
  }
  return out;
}

// Opens, reads everything in odd steps, seeks around; returns what was read.
void Exercise(const std::string& file, size_t fileSize) {
  PWaveIOBlock b = nullptr;
  if (WaveIOOpen(file, b) != WIOERR_NOERROR) {
    EXPECT_EQ(b, nullptr);
    return;
  }
  EXPECT_LE(b->DataBytes, fileSize);
  if (WaveIOReopen(b) == WIOERR_NOERROR) {
    WaveIOSetBuffer(b, 8192);
    std::vector<char> buf(1001);
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      const int32_t n = WaveIORead(b, buf.data(), static_cast<int32_t>(buf.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    EXPECT_LE(total, fileSize);
    WaveIOSeek(b, static_cast<int32_t>(b->SampleCount / 2));
    WaveIORead(b, buf.data(), 1000);
    WaveIOSeek(b, INT32_MAX);
    WaveIORead(b, buf.data(), 1000);
    WaveIOFinish(b);
  }
  WaveIOFree(b);
}

}  // namespace

TEST(WaveIOCorpus, BrokenVariantsOfRealFilesNeverCrash) {
  TempDir dir;
  struct Source {
    const char* name;
    std::string command;
  };
  const std::vector<Source> sources = {
      {"s16.wav", "ffmpeg -v quiet -f lavfi -i sine=f=440:d=0.2 -ac 2 -ar 44100 -c:a pcm_s16le "
                  "-metadata title=Jingle -metadata artist=Band -bitexact"},
      {"u8.wav", "ffmpeg -v quiet -f lavfi -i sine=f=440:d=0.2 -ac 1 -ar 22050 -c:a pcm_u8"},
      {"ulaw.wav", "sox -n -D -r 8000 -c 1 -e mu-law"},
      {"ima.wav", "sox -n -D -r 22050 -c 1 -e ima-adpcm"},
  };
  int variants = 0;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string original = dir.File(s.name);
    const bool made = s.command.rfind("sox", 0) == 0 ? wavetest::Run(s.command + " '" + original + "' synth 0.2 sine 300") == 0
                                                      : wavetest::Run(s.command + " -y '" + original + "'") == 0;
    ASSERT_TRUE(made) << s.command;
    const std::string bytes = ReadFile(original);
    ASSERT_TRUE(IsValidWaveFile(original));
    const std::vector<size_t> headers = ChunkHeaders(bytes);
    ASSERT_GE(headers.size(), 3u);

    const std::string broken = dir.File("broken.wav");
    auto check = [&](const std::string& variant) {
      WriteFile(broken, variant);
      Exercise(broken, variant.size());
      ++variants;
    };
    for (size_t h : headers) {
      for (size_t cut : {h, h + 1, h + 4, h + 8, h + 10, h + 12}) {
        if (cut < bytes.size()) check(bytes.substr(0, cut));
      }
      for (uint32_t size : {0u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1u}) {
        std::string v = bytes;
        const std::string le = LE32(size);
        v.replace(h + 4, 4, le);
        check(v);
      }
    }
    // Cuts inside the sample data too.
    check(bytes.substr(0, bytes.size() - 1));
    check(bytes.substr(0, bytes.size() / 2));
  }
  EXPECT_GT(variants, 50);
}
