// OSC message -> first buffer at the device. BM_OscPlayToTarget: the remote
// module's share alone, a datagram sent on 127.0.0.1 until a target double's
// RemotePlay runs on the main thread. BM_OscPlayToFirstBuffer: the whole
// way, as the program wires it: the datagram, the OSC thread, the platform
// queue to the main thread (the benchmark's thread, a plain loop), the
// player's remote target, TPlayer::Play (the cart checked, every slot
// emptied, the slot loaded, the output started) until the wave-out component
// hands its first filled buffer to the device, on the real-time null device
// and the file: device. Warm: the first play of each run is reported apart
// (first_play_us); the median and the 90th percentile of the others are
// counters. Goal: median <= 5 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "BenchUtil.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"
#include "player/Player.h"
#include "player/PlayerRemote.h"
#include "remote/OscCommand.h"
#include "remote/OscServer.h"

namespace {

using namespace cuewell::remote;
using benchutil::RunFolder;
using benchutil::ThreeMinuteFile;

struct Target : RemoteTarget {
  int plays = 0;
  void RemotePlay(int) override { ++plays; }
  void RemoteStop() override {}
  void RemoteBank(int) override {}
  std::string RemoteLoad(int, const std::string&) override { return ""; }
  Status RemoteStatus() override { return {}; }
};

// The player's OSC port on this machine.
sockaddr_in Loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

void BM_OscPlayToTarget(benchmark::State& state) {
  Target target;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  OscServer server(target, [&](std::function<void()> f) {
    std::lock_guard<std::mutex> guard(mutex);
    posted.push_back(std::move(f));
    cv.notify_all();
  });
  std::string why;
  if (!server.Start(OscOptions{}, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = Loopback(server.Port());
  // A packet as a controller sends it (built here with the reply encoder's
  // library: the same bytes as /cuewell/play i).
  const std::string packet = OscReply("/cuewell/play", 3);
  for (auto _ : state) {
    const int before = target.plays;
    sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::unique_lock<std::mutex> lock(mutex);
    while (target.plays == before) {
      cv.wait(lock, [&] { return !posted.empty(); });
      auto f = std::move(posted.front());
      posted.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  close(sock);
}
BENCHMARK(BM_OscPlayToTarget)->Unit(benchmark::kMicrosecond)->UseRealTime();

void OscPlayToFirstBuffer(benchmark::State& state, const std::string& device) {
  namespace cp = cuewell::platform;
  namespace pl = cuewell::player;
  using Clock = std::chrono::steady_clock;
  const std::string& cart = ThreeMinuteFile();
  if (cart.empty()) {
    state.SkipWithError("needs sox");
    return;
  }
  cp::SetMainThread();
  cp::SetWaveOutBackend(device);
  {
    pl::TPlayer core(nullptr, pl::TPlayerSetup{.RegistryKey = ""});
    if (!core.Load(3, cart)) {
      state.SkipWithError("the cart does not load");
      return;
    }
    pl::TRemotePoster poster;
    std::string refused;
    pl::TPlayerRemote target(core, [&](const std::string& text) { refused = text; });
    OscServer server(target, poster.Poster());
    std::string why;
    if (!server.Start(OscOptions{}, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    // The device's first buffer, stamped on the thread that fills it.
    std::atomic<bool> seen{false};
    Clock::time_point first;
    TMMWaveOut& out = *core.WaveOut();
    out.OnBufferFilled = [&](TMMDSPComponent*, PWaveHdr) {
      if (!seen.load(std::memory_order_acquire)) {
        first = Clock::now();
        seen.store(true, std::memory_order_release);
      }
    };
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(server.Port());
    const std::string packet = OscReply("/cuewell/play", 3);
    std::vector<double> warm;
    double firstPlay = -1;
    for (auto _ : state) {
      // The last play's close (it waits for a running pull) is not this
      // one's.
      core.CloseOutput();
      cp::ProcessMessages();
      seen = false;
      const Clock::time_point sent = Clock::now();
      sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      while (!seen.load(std::memory_order_acquire) && refused.empty()) cp::WaitAndProcessMessages(100);
      if (!refused.empty()) {
        state.SkipWithError(refused.c_str());
        break;
      }
      const double s = std::chrono::duration<double>(first - sent).count();
      state.SetIterationTime(s);
      if (firstPlay < 0) {
        firstPlay = s;
      } else {
        warm.push_back(s);
      }
    }
    close(sock);
    out.OnBufferFilled = nullptr;
    core.CloseOutput();
    server.Stop();
    cp::ProcessMessages();
    if (firstPlay >= 0) state.counters["first_play_us"] = firstPlay * 1e6;
    if (!warm.empty()) {
      std::sort(warm.begin(), warm.end());
      state.counters["median_us"] = warm[warm.size() / 2] * 1e6;
      state.counters["p90_us"] = warm[warm.size() * 9 / 10] * 1e6;
    }
  }
  cp::SetWaveOutBackend("");
}

void BM_OscPlayToFirstBuffer_Null(benchmark::State& state) { OscPlayToFirstBuffer(state, "null"); }
void BM_OscPlayToFirstBuffer_File(benchmark::State& state) {
  OscPlayToFirstBuffer(state, "file:" + (RunFolder() / "osc-heard.wav").string());
}
BENCHMARK(BM_OscPlayToFirstBuffer_Null)->Iterations(101)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OscPlayToFirstBuffer_File)->Iterations(101)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
