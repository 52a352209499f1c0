#pragma once
// Carts of every codec a WAVE file can carry that Cuewell decodes: made at
// test time by sox and ffmpeg from one tone (440 Hz left, 1000 Hz right),
// with an independent decode (ffmpeg's, or sox's) as the reference. The table
// test plays them at the component, the command-line player's end to end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace codeccarts {

// How our decode compares with the reference decode.
enum class Reference {
  kExact,    // sample for sample, the same length
  kFramed,   // the same decoder, sample for sample but for the last `slack`
             // frames: the WAVE reader keeps whole blocks of the header's
             // block align, which may cut the codec's last frame short
};

struct Cart {
  const char* name;
  // Command line that turns {IN} (the tone at `rate` and `channels`) into
  // {OUT}.
  const char* make;
  int rate;
  int channels;
  Reference reference;
  int slack = 0;  // frames, for kFramed
  // The independent decode: ffmpeg's, or sox's where sox made the file with
  // a codec whose last block the two tools read differently.
  bool soxDecodes = false;
};

inline const std::vector<Cart>& Carts() {
  static const std::vector<Cart> carts = {
      {"ima_sox", "sox {IN} -e ima-adpcm {OUT}", 44100, 2, Reference::kExact},
      {"ima_ffmpeg", "ffmpeg -i {IN} -c:a adpcm_ima_wav {OUT}", 44100, 2, Reference::kExact},
      {"ima_mono", "ffmpeg -i {IN} -c:a adpcm_ima_wav {OUT}", 22050, 1, Reference::kExact},
      {"msadpcm_sox", "sox {IN} -e ms-adpcm {OUT}", 44100, 2, Reference::kExact, 0, true},
      {"msadpcm_ffmpeg", "ffmpeg -i {IN} -c:a adpcm_ms {OUT}", 44100, 2, Reference::kExact},
      {"mulaw_sox", "sox {IN} -e u-law {OUT}", 44100, 2, Reference::kExact},
      {"mulaw_ffmpeg", "ffmpeg -i {IN} -c:a pcm_mulaw {OUT}", 8000, 1, Reference::kExact},
      {"alaw_sox", "sox {IN} -e a-law {OUT}", 44100, 2, Reference::kExact},
      {"alaw_ffmpeg", "ffmpeg -i {IN} -c:a pcm_alaw {OUT}", 44100, 2, Reference::kExact},
      {"gsm_sox", "sox {IN} -e gsm-full-rate {OUT}", 8000, 1, Reference::kExact},
      {"gsm_ffmpeg", "ffmpeg -i {IN} -c:a libgsm_ms {OUT}", 8000, 1, Reference::kExact},
      {"g722", "ffmpeg -i {IN} -c:a g722 {OUT}", 16000, 1, Reference::kExact},
      {"g726", "ffmpeg -i {IN} -c:a g726 {OUT}", 8000, 1, Reference::kExact},
      {"g723_1", "ffmpeg -i {IN} -c:a g723_1 {OUT}", 8000, 1, Reference::kExact},
      {"yamaha", "ffmpeg -i {IN} -c:a adpcm_yamaha {OUT}", 44100, 2, Reference::kExact},
      {"swf", "ffmpeg -i {IN} -c:a adpcm_swf {OUT}", 44100, 2, Reference::kExact},
      {"float32", "ffmpeg -i {IN} -c:a pcm_f32le {OUT}", 44100, 2, Reference::kExact},
      {"float64", "ffmpeg -i {IN} -c:a pcm_f64le {OUT}", 44100, 2, Reference::kExact},
      {"s24", "ffmpeg -i {IN} -c:a pcm_s24le {OUT}", 44100, 2, Reference::kExact},
      {"s32", "ffmpeg -i {IN} -c:a pcm_s32le {OUT}", 48000, 2, Reference::kExact},
      {"ac3", "ffmpeg -i {IN} -c:a ac3 {OUT}", 44100, 2, Reference::kFramed, 3 * 1536},
      {"dts", "ffmpeg -i {IN} -strict -2 -c:a dca {OUT}", 44100, 2, Reference::kExact},
      {"wma1", "ffmpeg -i {IN} -c:a wmav1 {OUT}", 44100, 2, Reference::kExact},
      {"wma2", "ffmpeg -i {IN} -c:a wmav2 {OUT}", 44100, 2, Reference::kExact},
      {"flac", "ffmpeg -i {IN} -c:a flac {OUT}", 44100, 2, Reference::kFramed, 4608},
  };
  return carts;
}

inline bool RunTool(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string Replace(std::string s, const std::string& key, const std::string& value) {
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
  return s;
}

// The tone at a rate and channel count, 16-bit PCM, `seconds` long.
inline std::string Tone(const std::string& folder, int rate, int channels, double seconds) {
  const std::string d = std::to_string(seconds);
  const std::string path = folder + "/tone-" + std::to_string(rate) + "-" + std::to_string(channels) + "-" + d + ".wav";
  if (std::filesystem::exists(path)) return path;
  const std::string left = "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + d;
  const std::string right = "-f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=" + d;
  const std::string args = channels == 1 ? left : left + " " + right + " -filter_complex amerge=inputs=2";
  if (!RunTool("ffmpeg -v error -y " + args + " -c:a pcm_s16le '" + path + ".part.wav'")) return "";
  std::filesystem::rename(path + ".part.wav", path);
  return path;
}

// The folder the carts of this test process are made in (once each): made
// at the first use, removed when the process ends.
inline std::string Folder() {
  static const testsupport::TempDir folder("cuewell-carts");
  return folder.Path().string();
}

// Makes the cart in folder (once); "" when the tool failed.
inline std::string Make(const Cart& c, const std::string& folder = Folder(), double seconds = 0.5) {
  const std::string path = folder + "/" + c.name + ".wav";
  if (std::filesystem::exists(path)) return path;
  const std::string tone = Tone(folder, c.rate, c.channels, seconds);
  if (tone.empty()) return "";
  std::string cmd = Replace(Replace(c.make, "{IN}", "'" + tone + "'"), "{OUT}", "'" + path + ".part.wav'");
  if (cmd.rfind("ffmpeg ", 0) == 0) cmd = "ffmpeg -v error -y " + cmd.substr(7);
  if (!RunTool(cmd)) return "";
  std::filesystem::rename(path + ".part.wav", path);
  return path;
}

// The independent decode of a cart, 16-bit, its own rate and channels.
inline std::vector<int16_t> ReferenceDecode(const Cart& c, const std::string& path) {
  const std::string raw = path + ".reference.raw";
  const std::string cmd = c.soxDecodes ? "sox '" + path + "' -t raw -e signed-integer -b 16 '" + raw + "'"
                                       : "ffmpeg -v error -y -i '" + path + "' -f s16le -c:a pcm_s16le '" + raw + "'";
  if (!RunTool(cmd)) return {};
  const std::string b = testsupport::ReadFile(raw);
  std::vector<int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

}  // namespace codeccarts
