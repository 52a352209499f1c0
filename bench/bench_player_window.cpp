// The player window from a Play click to the first buffer handed to the
// device backend, for a WAVE slot and for an MP3 slot, in one run (offscreen
// platform, null device). A cart must start within one device period: the
// goals are 10 ms (WAVE) and 20 ms (MP3). Also reports the resident memory
// with sixteen MP3 slots loaded, and the CPU use of the whole process while a
// slot plays in real time with the meters and lights, and while idle (run it
// under Xvfb with QT_QPA_PLATFORM=xcb to include the X server's drawing path).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/QtPlatform.h"
#include "app/Unit1.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct PlayerFixture {
  QTemporaryDir dir;
  std::unique_ptr<cuewell::app::TForm1> form;
  bool ready = false;

  PlayerFixture() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("CUEWELL_WAVEOUT", "null", 1);
    setenv("CUEWELL_REGISTRY", dir.filePath("registry.sqlite").toLocal8Bit().constData(), 1);
    static int argc = 1;
    static char name[] = "cuewell_bench";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
      new cuewell::app::TApplication(argc, argv);
      cuewell::app::InstallQtPlatform();
    }
    const QString wave = dir.filePath("cart.wav");
    const QString mp3 = dir.filePath("cart.mp3");
    if (QProcess::execute("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wave, "synth", "30", "pinknoise"}) != 0)
      return;
    if (QProcess::execute("lame", {"--quiet", "-b", "192", wave, mp3}) != 0) return;
    // Slot 1 holds the WAVE file, slots 2..16 the MP3 file.
    for (int n = 1; n <= cuewell::app::kSlots; ++n) {
      WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, cuewell::app::SlotValueName(0, n),
                    (n == 1 ? wave : mp3).toStdString());
    }
    form = std::make_unique<cuewell::app::TForm1>();
    form->show();
    ready = QTest::qWaitForWindowExposed(form.get());
  }
  ~PlayerFixture() {
    if (form) {
      form->MMWaveOut1->Close();
      form->close();
    }
  }
};

PlayerFixture& Fixture() {
  static PlayerFixture* fixture = new PlayerFixture;
  return *fixture;
}

int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

void PlayToFirstBuffer(benchmark::State& state, int slot) {
  PlayerFixture& f = Fixture();
  if (!f.ready) {
    state.SkipWithError("could not make the test files or show the window");
    return;
  }
  TMMWaveOut& out = *f.form->MMWaveOut1;
  Clock::time_point clicked, first;
  bool seen = false;
  out.OnBufferFilled = [&](TMMDSPComponent*, PWaveHdr) {
    if (!seen) {
      first = Clock::now();
      seen = true;
    }
  };
  for (auto _ : state) {
    seen = false;
    clicked = Clock::now();
    QTest::mouseClick(f.form->PlayButton(slot), Qt::LeftButton);
    if (!seen) {
      state.SkipWithError("no buffer reached the device");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(first - clicked).count());
    state.PauseTiming();
    out.Close();
    cuewell::platform::ProcessMessages();
    state.ResumeTiming();
  }
  out.OnBufferFilled = nullptr;
  state.counters["rss_MiB_16_slots_loaded"] = static_cast<double>(ResidentKiB()) / 1024.0;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the window for 5 s of wall time and reports the process's CPU time as a
// percentage of one core.
void RunWindowFor5s(benchmark::State& state, bool playing) {
  PlayerFixture& f = Fixture();
  if (!f.ready) {
    state.SkipWithError("could not make the test files or show the window");
    return;
  }
  f.form->CheckBox1->setChecked(true);  // the lights on
  for (auto _ : state) {
    if (playing) QTest::mouseClick(f.form->PlayButton(2), Qt::LeftButton);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(5)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      cuewell::platform::WaitAndProcessMessages(5);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (CpuSeconds() - cpu0) / wall;
    f.form->MMWaveOut1->Close();
  }
}

void BM_PlayerCpu_PlayingWithMetersAndLights(benchmark::State& state) { RunWindowFor5s(state, true); }
void BM_PlayerCpu_Idle(benchmark::State& state) { RunWindowFor5s(state, false); }
BENCHMARK(BM_PlayerCpu_PlayingWithMetersAndLights)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlayerCpu_Idle)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlayClickToFirstBuffer_Wave(benchmark::State& state) { PlayToFirstBuffer(state, 1); }
void BM_PlayClickToFirstBuffer_Mp3(benchmark::State& state) { PlayToFirstBuffer(state, 2); }

BENCHMARK(BM_PlayClickToFirstBuffer_Wave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_PlayClickToFirstBuffer_Mp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
