#pragma once
// Runs the command-line player as a user would, in a folder of the test's
// own, with the output device and settings registry the test names.
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/WaveTestUtil.h"

namespace playrun {

struct Run {
  int exitCode = -1;  // -1: killed by a signal or by the timeout
  std::string out, err;
};

// cuewell-play with args, started in `folder` with CUEWELL_WAVEOUT=waveOut
// and CUEWELL_REGISTRY=registry; its stdout and stderr go to the files of
// those names in the folder. Killed after timeoutSeconds.
inline Run CuewellPlay(const std::string& folder, const std::string& args, const std::string& waveOut,
                       const std::string& registry, int timeoutSeconds = 60) {
  const std::string cmd = "cd '" + folder + "' && CUEWELL_WAVEOUT='" + waveOut + "' CUEWELL_REGISTRY='" + registry +
                          "' timeout -s KILL " + std::to_string(timeoutSeconds) + " '" + CUEWELL_BIN_DIR +
                          "/cuewell-play' " + args + " >'" + folder + "/stdout' 2>'" + folder + "/stderr'";
  const int status = std::system(cmd.c_str());
  Run r;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 124 && WEXITSTATUS(status) != 137) r.exitCode = WEXITSTATUS(status);
  r.out = testsupport::ReadFile(folder + "/stdout");
  r.err = testsupport::ReadFile(folder + "/stderr");
  return r;
}

// The 16-bit samples of a sound file as sox decodes them, through the raw
// file `raw`.
inline std::vector<int16_t> SoxSamples(const std::string& file, const std::string& raw) {
  const std::string bytes = wavetest::SoxRaw(file, "-t raw -e signed-integer -b 16", raw);
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

}  // namespace playrun
