#pragma once
// Carts at a chosen loudness for the normalisation tests: stereo tone and
// pink noise at 44.1 kHz, made by ffmpeg at test time, scaled after a first
// measurement so that the cart measures about `lufs`, in the format its name
// gives (.wav, .flac, ...).
#include <filesystem>
#include <string>

#include "engine/sources/MMLoudness.h"
#include "support/CodecCarts.h"

namespace loudnesscarts {

// The two carts every normalisation test takes: far below and far above
// each target.
struct Level {
  const char* name;
  double lufs;
};
inline constexpr Level kQuietAndLoud[] = {{"quiet.flac", -40}, {"loud.wav", -8}};

// Made in folder once (an existing file is taken as it is); "" when a tool
// failed.
inline std::string Cart(const std::string& folder, const std::string& name, double lufs, double seconds = 6) {
  const std::string path = folder + "/" + name;
  if (std::filesystem::exists(path)) return path;
  const std::string base = folder + "/base-" + name + ".wav";
  const std::string d = std::to_string(seconds);
  if (!codeccarts::RunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + d +
                           " -f lavfi -i anoisesrc=c=pink:a=0.1:r=44100:d=" + d +
                           " -filter_complex amix=inputs=2:normalize=0,volume=0.25 -ac 2 -c:a pcm_s16le '" + base +
                           "'"))
    return "";
  TLoudness measured;
  std::string error;
  if (!MeasureLoudness(base, measured, error)) return "";
  const std::string gain = std::to_string(lufs - measured.Integrated);
  if (!codeccarts::RunTool("ffmpeg -v error -y -i '" + base + "' -af volume=" + gain + "dB '" + path + "'")) return "";
  return path;
}

}  // namespace loudnesscarts
