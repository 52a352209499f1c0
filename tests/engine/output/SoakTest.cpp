// The audio path under load: the player's chain of 16 real files (PCM WAVE,
// mu-law and 48 kHz, through the four sub-mixers, the master mixer and the
// volume stage) plays on a real-time null device while two other processes
// keep both cores busy and the main thread stalls for 150 ms at a time, as a
// busy window would. No buffer may reach the device late: the device layer
// counts underruns, and the count stays 0.
//
// `make test` plays a few seconds; `make soak` sets CUEWELL_SOAK_SECONDS=600.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/output/MMWavOut.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMWave.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"
#include "platform/WaveOut.h"
#include "support/MainLoop.h"
#include "support/WaveTestUtil.h"

namespace cp = cuewell::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Processes that spin until killed; they die with the test process too.
class CpuLoad {
 public:
  explicit CpuLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
  }
  size_t Count() const { return m_pids.size(); }

 private:
  std::vector<pid_t> m_pids;
};

// Whether this process may run threads under real-time scheduling, as the
// device and callback threads ask for.
bool RealTimePermitted() {
  bool ok = false;
  std::thread probe([&] { ok = cp::SetCurrentThreadPriority(cp::kThreadPriorityHighest); });
  probe.join();
  return ok;
}

int SoakSeconds() {
  const char* env = std::getenv("CUEWELL_SOAK_SECONDS");
  const int s = env ? std::atoi(env) : 0;
  return s > 0 ? s : 4;
}

TEST(Soak, SixteenSourcesPlayWithoutUnderrunUnderLoad) {
  if (!RealTimePermitted()) {
    GTEST_SKIP() << "real-time scheduling is not permitted here; under load the device thread would starve";
  }
  cp::SetMainThread();
  // The device count is taken when the output component is made.
  cp::SetWaveOutBackend("null");
  wavetest::TempDir dir;
  // Files of a few seconds that loop: short to make, endless to play.
  const char* formats[] = {
      "-r 44100 -c 2 -b 16 -e signed-integer",  // PCM WAVE
      "-r 8000 -c 1 -e u-law",                  // mu-law through the codec manager
      "-r 48000 -c 2 -b 16 -e signed-integer",  // resampled
  };
  std::array<TMMWaveFile, 16> sources;
  std::array<TMMWaveMixer, 4> subs;
  TMMWaveMixer master;
  TMMVolume volume;
  TMMWaveOut out;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string path = dir.File("s" + std::to_string(i) + ".wav");
    ASSERT_TRUE(wavetest::Sox(path, formats[i % 3], 1.0 + 0.1 * static_cast<double>(i),
                              "sine " + std::to_string(200 + 50 * i) + " vol 0.05"));
    sources[i].SetFileName(path);
    ASSERT_NE(nullptr, sources[i].WaveFormat()) << path;
    TMMWaveMixer& sub = subs[i / 4];
    const int32_t port = static_cast<int32_t>(i % 4);
    sub.SetInputs(port, &sources[i]);
    sub.SetLoop(port, true);  // endless
  }
  for (int32_t s = 0; s < 4; ++s) master.SetInputs(s, &subs[static_cast<size_t>(s)]);
  volume.SetInput(&master);
  out.SetInput(&volume);
  out.SetBufferSize(4096);
  out.SetNumBuffers(10);
  out.SetCallBackMode(cmThread);
  out.SetPriority(tpHighest);

  std::mutex errorMutex;
  std::vector<std::string> errors;
  cp::SetExceptionHook(testsupport::CollectErrors(errors, errorMutex));

  CpuLoad load(2);
  ASSERT_EQ(2u, load.Count());
  const uint64_t underrunsBefore = cp::WaveOutUnderruns();
  out.SetTimeFormat(tfMillisecond);
  out.Start();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(SoakSeconds());
  while (Clock::now() < end && out.IsOpen()) {
    // A stalled window: nothing is handled on the main thread meanwhile.
    const auto busyUntil = Clock::now() + std::chrono::milliseconds(150);
    volatile unsigned long spin = 0;
    while (Clock::now() < busyUntil) spin = spin + 1;
    cp::WaitAndProcessMessages(20);
  }
  const int64_t playedMs = out.GetPosition();
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_TRUE(out.IsOpen());
  out.Close();
  cp::ProcessMessages();
  cp::SetExceptionHook(nullptr);
  cp::SetWaveOutBackend("");

  EXPECT_EQ(underrunsBefore, cp::WaveOutUnderruns()) << "buffers reached the device late";
  // The device played in real time all along (a stall would leave it behind).
  EXPECT_GT(static_cast<double>(playedMs), wallMs - 500.0);
  std::lock_guard<std::mutex> guard(errorMutex);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
