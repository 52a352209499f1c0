// The remote-control module's share of "OSC message -> first buffer at the
// device": a datagram sent on 127.0.0.1 until the target's RemotePlay runs on
// the main thread (here the benchmark's thread, woken by the poster as the
// player's queue wakes its loop). What the player core and the device add
// after that is measured where they are wired together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "remote/OscCommand.h"
#include "remote/OscServer.h"

namespace {

using namespace cuewell::remote;

struct Target : RemoteTarget {
  int plays = 0;
  void RemotePlay(int) override { ++plays; }
  void RemoteStop() override {}
  void RemoteBank(int) override {}
  std::string RemoteLoad(int, const std::string&) override { return ""; }
  Status RemoteStatus() override { return {}; }
};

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
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

}  // namespace
