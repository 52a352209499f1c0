#pragma once
// Fixture helpers for the conversion tests: real files made at test time with
// sox and ffmpeg in a private temp folder, a minimal WAVE reader, and
// ffmpeg's own decode of a file as the independent reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sources/MMACMSup.h"
#include "support/TempDir.h"
#include "platform/WaveFormat.h"

namespace acmtest {

// A private folder per test process, removed when the process ends: the
// fixtures made in it are shared by the tests of the process.
inline std::string TempDir() {
  static const testsupport::TempDir folder("cuewell-acm");
  return folder.Path().string();
}

inline bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct WaveFile {
  std::vector<uint8_t> format;  // the fmt chunk, at least 18 bytes
  std::vector<uint8_t> data;
  const WAVEFORMATEX* Format() const { return reinterpret_cast<const WAVEFORMATEX*>(format.data()); }
};

// Minimal RIFF WAVE reader for fixtures made by known tools.
inline bool ReadWave(const std::string& path, WaveFile& out) {
  const std::vector<uint8_t> b = ReadFile(path);
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size;
    std::memcpy(&size, b.data() + pos + 4, 4);
    const size_t body = pos + 8;
    const size_t avail = std::min<size_t>(size, b.size() - body);
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0) {
      out.format.assign(b.begin() + body, b.begin() + body + avail);
      if (out.format.size() < 18) out.format.resize(18, 0);
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      out.data.assign(b.begin() + body, b.begin() + body + avail);
    }
    pos = body + size + (size & 1);
  }
  return out.format.size() >= 18 && !out.data.empty();
}

// The tone used by most fixtures: left 440 Hz, right 1000 Hz (so a swapped
// channel order shows), 0.5 s.
inline std::string ToneArgs(int channels) {
  return channels == 1 ? "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5"
                       : "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 "
                         "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=0.5 "
                         "-filter_complex amerge=inputs=2";
}

// Makes name.wav with ffmpeg codec options; returns the path or "" on failure.
inline std::string MakeWithFfmpeg(const std::string& name, int channels, const std::string& codecArgs) {
  const std::string path = TempDir() + "/" + name + ".wav";
  if (std::filesystem::exists(path)) return path;
  const std::string tmp = path + ".part.wav";
  if (!Run("ffmpeg -v error -y " + ToneArgs(channels) + " " + codecArgs + " " + tmp)) return "";
  std::filesystem::rename(tmp, path);
  return path;
}

// ffmpeg's decode of a file to 16-bit PCM, with optional output options.
inline std::vector<int16_t> FfmpegDecode(const std::string& path, const std::string& outArgs = "") {
  const std::string raw = path + "." + std::to_string(std::hash<std::string>{}(outArgs)) + ".raw";
  if (!Run("ffmpeg -v error -y -i " + path + " " + outArgs + " -f s16le -acodec pcm_s16le " + raw)) return {};
  const std::vector<uint8_t> b = ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

inline std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Root-mean-square of one channel of interleaved 16-bit data.
inline double Rms(const std::vector<int16_t>& s, int channels, int channel, size_t from = 0, size_t to = SIZE_MAX) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from * channels + channel; i < s.size() && i / channels < to; i += channels, ++n)
    sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Amplitude of the given frequency in one channel (single-bin DFT).
inline double ToneLevel(const std::vector<int16_t>& s, int channels, int channel, double rate, double freq,
                        size_t from, size_t count) {
  double re = 0, im = 0;
  for (size_t k = 0; k < count && (from + k) * channels + channel < s.size(); ++k) {
    const double v = s[(from + k) * channels + channel];
    const double ph = 2 * M_PI * freq * double(k) / rate;
    re += v * std::cos(ph);
    im += v * std::sin(ph);
  }
  return 2 * std::sqrt(re * re + im * im) / double(count);
}

// Feeds a whole data block through a stream in pieces of `piece` bytes and
// collects everything it gives out, flushing at the end.
inline std::vector<uint8_t> ConvertAll(const WAVEFORMATEX* src, const std::vector<uint8_t>& data, const WAVEFORMATEX* dst,
                                uint32_t piece, bool realTime = true) {
  PMMConversionStream s = OpenConversionStream(src, dst, nullptr, realTime, piece);
  EXPECT_NE(s, nullptr);
  std::vector<uint8_t> out;
  if (!s) return out;
  auto take = [&] {
    out.insert(out.end(), s->OutputBuffer + s->ReadPosition, s->OutputBuffer + s->OutputLength);
    s->ReadPosition = s->OutputLength;
  };
  for (size_t pos = 0; pos < data.size();) {
    const uint32_t n = uint32_t(std::min<size_t>(s->Chunk, data.size() - pos));
    std::memcpy(s->SourceBuffer, data.data() + pos, n);
    EXPECT_GE(ConvertChunk(s, int32_t(n)), 0);
    take();
    pos += n;
  }
  for (int guard = 0; guard < 1000 && FlushConversionStream(s, 0) > 0; ++guard) take();
  CloseConversionStream(s);
  return out;
}

}  // namespace acmtest
