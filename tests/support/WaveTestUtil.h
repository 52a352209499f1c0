#pragma once
// Helpers of the WAVE tests: RIFF files built byte by byte and real fixtures
// made by sox, in a temporary folder of the shared test support.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace wavetest {

using testsupport::TempDir;

inline std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string LE16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline uint32_t GetLE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// A chunk: id, size (the body's length unless overridden), body, pad byte.
inline std::string Chunk(const std::string& id, const std::string& body, std::optional<uint32_t> size = std::nullopt) {
  std::string s = id + LE32(size ? *size : static_cast<uint32_t>(body.size())) + body;
  if (body.size() & 1) s += '\0';
  return s;
}
inline std::string Riff(const std::string& form, const std::string& body, std::optional<uint32_t> size = std::nullopt) {
  return "RIFF" + LE32(size ? *size : static_cast<uint32_t>(body.size() + 4)) + form + body;
}
// A "fmt " body; length 16 leaves out cbSize.
inline std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align, uint16_t bits,
                           size_t length = 16, uint16_t cbSize = 0) {
  std::string s = LE16(tag) + LE16(channels) + LE32(rate) + LE32(avg) + LE16(align) + LE16(bits);
  if (length >= 18) s += LE16(cbSize);
  s.resize(length, '\0');
  return s;
}
inline std::string PcmFmt(uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return Chunk("fmt ", FmtBody(1, channels, rate, align * rate, align, bits));
}
// 16-bit samples, a ramp, so every frame differs.
inline std::string Ramp16(size_t frames, int channels) {
  std::string s;
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) s += LE16(static_cast<uint16_t>(i * 7 + static_cast<size_t>(c) * 1000 + 1));
  return s;
}

using testsupport::ReadFile;
using testsupport::WriteFile;

inline int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Makes a real WAVE file with sox: `format` is the output format part of the
// command line (for example "-r 44100 -c 2 -b 16 -e signed-integer").
inline bool Sox(const std::string& out, const std::string& format, double seconds,
                const std::string& synth = "sine 440") {
  const std::string cmd = "sox -n -D " + format + " '" + out + "' synth " + std::to_string(seconds) + " " + synth;
  return Run(cmd) == 0;
}

// The sample bytes of a WAVE file as sox decodes them into the given raw format.
inline std::string SoxRaw(const std::string& in, const std::string& format, const std::string& tmp) {
  if (Run("sox -D '" + in + "' " + format + " -t raw '" + tmp + "'") != 0) return {};
  return ReadFile(tmp);
}

}  // namespace wavetest
