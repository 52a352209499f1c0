// The fill thread never waits for the main thread while the main thread can
// wait for the fill. The player core's chain (slot 1's WAVE file with OnOpen
// and OnClose set, its sub-mixer, the master mixer, the volume stage, the
// plug-in host and the output device in cmThread mode); the main thread does
// not handle messages while the fill closes the file (a busy window), then
// closes the device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/output/MMWavOut.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"
#include "engine/sources/MMWave.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"
#include "platform/WaveOut.h"
#include "player/Player.h"
#include "support/WaveTestUtil.h"

namespace cp = cuewell::platform;

namespace {

TEST(PullThread, CloseWhileTheFillRaisesTheSourcesEventsCannotDeadlock) {
  cp::SetMainThread();
  cp::SetWaveOutBackend("null:fast");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> violations;
  cp::SetThreadRoleHook([&](const char* what) {
    std::lock_guard<std::mutex> guard(mutex);
    violations.push_back(what);
  });
  wavetest::TempDir dir;
  const std::string path = dir.File("cart.wav");
  ASSERT_TRUE(wavetest::Sox(path, "-r 44100 -c 2 -b 16 -e signed-integer", 1.0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    cuewell::player::TPlayer player(nullptr, cuewell::player::TPlayerSetup{.RegistryKey = ""});
    TMMWaveOut& out = *player.WaveOut();
    std::vector<std::string> events;  // main thread only
    // The slot's file component makes its WAVE source at each load: the
    // events are set on the one the play loads.
    player.AudioFile(1)->OnFileLoaded = [&](TMMDSPComponent* sender) {
      auto* source = dynamic_cast<TMMWaveFile*>(static_cast<TMMAudioFile*>(sender)->FileSource());
      if (!source) return;
      source->OnOpen = [&](TMMDSPComponent*) { events.push_back(cp::IsMainThread() ? "open" : "open-off-main"); };
      source->OnClose = [&](TMMDSPComponent*) { events.push_back(cp::IsMainThread() ? "close" : "close-off-main"); };
    };
    bool portClosed = false;
    player.Mixer(1)->OnClosePort = [&](TMMDSPComponent*, int32_t) {
      std::lock_guard<std::mutex> guard(mutex);
      portClosed = true;
      cv.notify_all();
    };
    player.PlayFile(1, path);
    {
      // The main thread handles nothing here: a fill that waited for it
      // inside the source's close event would never close the port.
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return portClosed; }))
          << "the fill waits for the main thread";
    }
    // The player's next press: close the device while the fill may still be
    // inside the handler, and take the chain down.
    player.CloseOutput();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.IsOpen() && std::chrono::steady_clock::now() < until) cp::WaitAndProcessMessages(10);
    EXPECT_FALSE(out.IsOpen());
    cp::ProcessMessages();
    EXPECT_EQ((std::vector<std::string>{"open", "close"}), events);
  }
  cp::SetThreadRoleHook(nullptr);
  cp::SetWaveOutBackend("");
  EXPECT_TRUE(violations.empty()) << violations.front();
}

// The check itself: inside the pull, a wait for the main thread is reported.
TEST(PullThread, WaitingForTheMainThreadInsideThePullIsReported) {
#ifndef CUEWELL_THREAD_CHECKS
  GTEST_SKIP() << "thread-role checks are compiled into debug and sanitizer builds";
#else
  cp::SetMainThread();
  std::vector<std::string> violations;
  cp::SetThreadRoleHook([&](const char* what) { violations.push_back(what); });
  std::thread fill([] {
    cp::PullScope pull;
    cp::RunOnMainThread([] {});
  });
  // Serve the call so that the thread ends.
  while (!cp::HasPendingMessages()) std::this_thread::yield();
  cp::ProcessMessages();
  fill.join();
  cp::SetThreadRoleHook(nullptr);
  ASSERT_EQ(1u, violations.size());
  EXPECT_EQ("RunOnMainThread waits for the main thread inside the pull", violations[0]);
#endif
}

}  // namespace
