#pragma once
// ALSA devices for the device tests, without touching the user's own ALSA
// configuration: a private configuration (the system's, plus the test
// devices) through ALSA_CONFIG_PATH, and a JACK server of the test's own.
//
//   pacedN    plays nothing at real-time pace, periods only in steps of N
//             frames (the test plug-in tests/platform/alsa/PacedPcm.c)
//   brokenN   as paced, but fails for good once N frames were taken
//   paced48k  as paced256, 48000 Hz only
//   cwjack    the JACK plug-in behind a plug (float at JACK's end), ports to
//             the test server's system:playback_*
//   cwjackrec as cwjack, ports to the test's recorder client cwrec:in_*
//   pipewire  as paced256, without a hint (a sound server's PCM that ALSA's
//             name hints do not show)
//
// Install() sets the environment once, before the test threads start (a
// global test environment), so no thread reads it while it changes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/WaveFormat.h"
#include "platform/WaveOut.h"
#include "platform/WaveOutBackend.h"

namespace testsupport {

inline const char* kJackModule = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_jack.so";

inline std::string AlsaTestConfigPath() {
  return (std::filesystem::temp_directory_path() / ("cuewell-alsa-" + std::to_string(getpid()) + ".conf")).string();
}

inline std::string JackTestServerName() { return "cuewell-test-" + std::to_string(getpid()); }

// Writes the configuration and points ALSA and JACK at it (once per process).
inline void InstallAlsaTestDevices() {
  static bool done = false;
  if (done) return;
  done = true;
  std::ofstream out(AlsaTestConfigPath(), std::ios::trunc);
  out << "</usr/share/alsa/alsa.conf>\n"
      << "pcm_type.cwpaced { lib \"" << CUEWELL_BIN_DIR << "/libasound_module_pcm_cwpaced.so\" }\n";
  for (int n : {64, 256, 441, 1024}) out << "pcm.paced" << n << " { type cwpaced period_frames " << n << " }\n";
  out << "pcm.broken8820 { type cwpaced period_frames 256 fail_after 8820 }\n"
      << "pcm.paced48k { type cwpaced period_frames 256 rate 48000 }\n"
      << "pcm.pipewire { type cwpaced period_frames 256 }\n"
      // Through a plug, as users reach it: JACK's end takes float samples.
      << "pcm.cwjack { type plug slave.pcm { type jack playback_ports { 0 system:playback_1 1 system:playback_2 } } }\n"
      << "pcm.cwjackrec { type plug slave.pcm { type jack playback_ports { 0 cwrec:in_1 1 cwrec:in_2 } } }\n";
  out.close();
  setenv("ALSA_CONFIG_PATH", AlsaTestConfigPath().c_str(), 1);
  setenv("JACK_DEFAULT_SERVER", JackTestServerName().c_str(), 1);
  // Never a server of JACK's own choosing, nor a wait for a sound card's
  // reservation.
  setenv("JACK_NO_START_SERVER", "1", 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
}

// Why the JACK tests cannot run here, or empty.
inline std::string JackMissing() {
  if (access("/usr/bin/jackd", X_OK) != 0) return "jackd is not installed (Debian package jackd2)";
  if (access(kJackModule, R_OK) != 0) return "the ALSA JACK plug-in is not installed (Debian package libasound2-plugins)";
  return "";
}

// A dummy JACK server of the test's own (real time, no sound card).
class JackTestServer {
 public:
  ~JackTestServer() { Stop(); }
  // Starts the server at period frames per cycle, 44.1 kHz; true once the
  // ALSA JACK device opens (10 s at most).
  bool Start(int period) {
    Stop();
    const std::string p = std::to_string(period);
    const std::string name = JackTestServerName();  // the test's pid, not the child's
    m_pid = fork();
    if (m_pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/bin/jackd", "jackd", "-n", name.c_str(), "-d", "dummy", "-r", "44100", "-p", p.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_pid < 0) return false;
    WAVEFORMATEX f{};
    MakePCMFormat(f, 16, 2, 44100);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    cuewell::platform::SetWaveOutBackend("alsa:cwjack");
    while (std::chrono::steady_clock::now() < until) {
      if (cuewell::platform::waveOutOpen(nullptr, cuewell::platform::WAVE_MAPPER, &f, nullptr, 0, cuewell::platform::WAVE_FORMAT_QUERY) == 0) {
        cuewell::platform::AlsaForgetHandles();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Stop() {
    if (m_pid <= 0) return;
    // The test's own client leaves first.
    cuewell::platform::AlsaForgetHandles();
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

}  // namespace testsupport
