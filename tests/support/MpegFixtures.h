#pragma once
// MPEG fixtures made at test time from a short musical recording that sox
// synthesises (plucked strings with reverb, 3 s): lame (CBR 128k, VBR -V2, VBR
// without its Info tag, 22050 Hz mono = MPEG 2, 8000 Hz mono = MPEG 2.5, one
// with a large ID3v2 tag holding a picture, 48 kHz, free format), twolame
// (MP2, mono MP2), ffmpeg's own encoders (an MP3 with ffmpeg's ID3v2 and Xing
// header, shine, MP2), an Antex-style file, MPEG data in RIFF WAVE written by
// ffmpeg. mpg123 -w and ffmpeg give the independent decodes. Each test
// process makes them once in its own folder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace mpegtest {

inline bool RunTool(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using testsupport::ReadFile;
using testsupport::WriteFile;

// Decoded 16-bit PCM and its layout.
struct Pcm {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;
  size_t Frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// The sample data of a 16-bit PCM WAVE file (the first fmt and data chunks).
inline Pcm ReadPcmWave(const std::string& path) {
  Pcm p;
  const std::string b = ReadFile(path);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return p;
  auto le32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(at + 4);
    const size_t body = at + 8;
    const size_t avail = std::min<size_t>(size, b.size() - body);
    if (b.compare(at, 4, "fmt ") == 0 && avail >= 16) {
      uint16_t ch;
      std::memcpy(&ch, b.data() + body + 2, 2);
      p.channels = ch;
      p.rate = static_cast<int>(le32(body + 4));
    } else if (b.compare(at, 4, "data") == 0) {
      p.samples.resize(avail / 2);
      std::memcpy(p.samples.data(), b.data() + body, p.samples.size() * 2);
      break;
    }
    at = body + size + (size & 1);
  }
  return p;
}

// One channel of interleaved samples.
inline std::vector<int16_t> Channel(const std::vector<int16_t>& s, int channels, int which) {
  std::vector<int16_t> out;
  out.reserve(s.size() / static_cast<size_t>(channels));
  for (size_t i = static_cast<size_t>(which); i < s.size(); i += static_cast<size_t>(channels)) out.push_back(s[i]);
  return out;
}

// Normalised correlation of a[from, to) against b shifted by lag samples.
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long lag, size_t from,
                          size_t to) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to && i < a.size(); ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || static_cast<size_t>(j) >= b.size()) continue;
    ab += double(a[i]) * b[static_cast<size_t>(j)];
    aa += double(a[i]) * a[i];
    bb += double(b[static_cast<size_t>(j)]) * b[static_cast<size_t>(j)];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The lag in [-maxLag, maxLag] at which b follows a best (judged on a
// stretch of a from its second tenth on), and the correlation there over
// all of a.
inline std::pair<long, double> BestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long maxLag) {
  const size_t from = a.size() / 10, to = std::min(a.size(), from + 8192);
  long best = 0;
  double bestC = -2;
  for (long lag = -maxLag; lag <= maxLag; ++lag) {
    const double c = Correlation(a, b, lag, from, to);
    if (c > bestC) bestC = c, best = lag;
  }
  return {best, Correlation(a, b, best, 0, a.size())};
}

class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  const std::string& Dir() const { return m_dir; }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // The recording, 44.1 kHz stereo, 3 s.
  std::string Music() { return Make("music.wav", [&](const std::string& out) {
      return RunTool("sox -n -D -r 44100 -c 2 -b 16 -e signed-integer '" + out +
                 "' synth 3 pluck C3 pluck G3 tremolo 4 30 reverb 40 gain -n -3");
    }); }
  std::string Cbr() { return Lame("cbr.mp3", "-b 128"); }
  std::string Vbr() { return Lame("vbr.mp3", "-V2"); }
  std::string VbrNoTag() { return Lame("vbr-notag.mp3", "-V2 -t"); }
  std::string Mp2() { return Make("music.mp2", [&](const std::string& out) {
      return RunTool("twolame --quiet -b 192 '" + Music() + "' '" + out + "'");
    }); }
  std::string Mono22050() { return Resampled("mono22050.mp3", 22050, "-b 64"); }
  std::string Cbr48k() { return Resampled("stereo48000.mp3", 48000, "-b 128", 2); }
  // Free format: a bit rate that no header index names.
  std::string FreeFormat() { return Lame("free.mp3", "--freeformat -b 400"); }
  std::string TwolameMono() { return Make("mono.mp2", [&](const std::string& out) {
      return RunTool("twolame --quiet -m m -b 96 '" + Music() + "' '" + out + "'");
    }); }
  // ffmpeg's encoders and its MP3 writer (an ID3v2 tag and a Xing header
  // naming "Lavc").
  std::string Ffmpeg(const std::string& name, const std::string& codec) { return Make(name, [&](const std::string& out) {
      return RunTool("ffmpeg -v error -y -i '" + Music() + "' " + codec + " '" + out + "'");
    }); }
  std::string Mono8000() { return Resampled("mono8000.mp3", 8000, "-b 16"); }
  // A 300 KB picture in the ID3v2 tag (its bytes hold many 0xFF), and an ID3v1
  // tag titled "Cuewell".
  std::string Id3Picture() { return Make("picture.mp3", [&](const std::string& out) {
      std::string pic = "\xFF\xD8\xFF\xE0";
      std::mt19937 rng(7);
      while (pic.size() < 300000) pic += static_cast<char>(rng() & 0xFF);
      WriteFile(Path("pic.jpg"), pic);
      return RunTool("lame --quiet -b 128 --tt Cuewell --ta Quillworks --add-id3v2 --ti '" + Path("pic.jpg") + "' '" +
                 Music() + "' '" + out + "'");
    }); }
  // An Antex-style file: a 512-byte header of its own, then MP2 frames.
  std::string Atx() { return Make("music.atx", [&](const std::string& out) {
      std::string head = "ANTEX MPEG";
      head.resize(512, '\xFF');
      WriteFile(out, head + ReadFile(Mp2()));
      return true;
    }); }
  // 10 KB of junk (with sync-like bytes) before the CBR stream.
  std::string Junk() { return Make("junk.mp3", [&](const std::string& out) {
      std::string junk;
      std::mt19937 rng(3);
      while (junk.size() < 10240) junk += static_cast<char>((rng() % 4 == 0) ? 0xFF : rng() & 0xFF);
      WriteFile(out, junk + ReadFile(Cbr()));
      return true;
    }); }
  // ffmpeg's VBR MP3 in a WAVE file (format tag 0x0055, byte rate 0).
  std::string MpegInWave(const std::string& name = "mpeg-in-wave.wav") { return Make(name, [&](const std::string& out) {
      return RunTool("ffmpeg -v error -y -i '" + Music() + "' -c:a libmp3lame -q:a 2 -f wav '" + out + "'");
    }); }
  // MP2 in a WAVE file (format tag 0x0050).
  std::string Mp2InWave() { return Make("mp2-in-wave.wav", [&](const std::string& out) {
      return RunTool("ffmpeg -v error -y -i '" + Music() + "' -c:a mp2 -b:a 192k -f wav '" + out + "'");
    }); }

  // ffmpeg's decode of a file, 16-bit, at its own rate or at rate.
  Pcm FfmpegDecode(const std::string& file, int rate = 0) {
    const std::string wav = file + ".ff" + std::to_string(rate) + ".wav";
    const std::string ar = rate ? " -ar " + std::to_string(rate) : "";
    if (!RunTool("ffmpeg -v error -y -i '" + file + "'" + ar + " -c:a pcm_s16le '" + wav + "'")) return {};
    return ReadPcmWave(wav);
  }

  // A stream of another tool wrapped in a WAVE file by ffmpeg, unchanged.
  std::string InWave(const std::string& name, const std::string& stream) { return Make(name, [&](const std::string& out) {
      return RunTool("ffmpeg -v error -y -i '" + stream + "' -c:a copy -f wav '" + out + "'");
    }); }

  // mpg123's own decode of a file (mpg123 -w), cached.
  const Pcm& Reference(const std::string& file) {
    auto it = m_refs.find(file);
    if (it != m_refs.end()) return it->second;
    const std::string wav = file + ".ref.wav";
    Pcm p;
    if (RunTool("mpg123 -q -w '" + wav + "' '" + file + "'")) p = ReadPcmWave(wav);
    return m_refs.emplace(file, std::move(p)).first->second;
  }

 private:
  Fixtures() : m_temp("cuewell-mpeg"), m_dir(m_temp.Path().string()) {}
  template <class Fn>
  std::string Make(const std::string& name, Fn make) {
    const std::string path = Path(name);
    if (std::filesystem::exists(path)) return path;
    // Tools pick the format by the extension; make under the real name's
    // extension, then move into place.
    const std::string tmp = Path("part-" + name);
    if (!make(tmp)) return "";
    std::filesystem::rename(tmp, path);
    return path;
  }
  std::string Lame(const std::string& name, const std::string& args) {
    return Make(name, [&](const std::string& out) {
      return RunTool("lame --quiet " + args + " '" + Music() + "' '" + out + "'");
    });
  }
  std::string Resampled(const std::string& name, int rate, const std::string& args, int channels = 1) {
    return Make(name, [&](const std::string& out) {
      const std::string wav = Path("c" + std::to_string(channels) + "r" + std::to_string(rate) + ".wav");
      return RunTool("sox -D '" + Music() + "' -c " + std::to_string(channels) + " -r " + std::to_string(rate) + " '" +
                     wav + "'") &&
             RunTool("lame --quiet " + args + " '" + wav + "' '" + out + "'");
    });
  }

  testsupport::TempDir m_temp;  // removed with the fixtures at exit
  std::string m_dir;
  std::map<std::string, Pcm> m_refs;
};

}  // namespace mpegtest
