// cuewell_jack_soak: the listener of bench/jack_soak.py. A JACK client on the
// run's own server that connects the player's ports (PORT1, PORT2) to its
// inputs and checks, for --seconds, that the left channel carries the test
// file's ramp without a break: every sample is the one before plus one (in
// 16-bit steps, wrapping). The check starts after 256 frames in a row that
// follow each other (the player fades a cart's first milliseconds in, where
// two samples may differ by one by chance). A break that jumps on by whole
// periods without silence is a cycle the listener lost while the player's
// ran (the server's xrun); silence or any other break is the player's (its
// ring ran dry, or samples came out of order). The server's own xruns (a
// cycle late, for any client) are counted beside it through the xrun
// callback.
//
// Prints one line: seconds checked, frames checked, breaks (the player's, the
// listener's lost cycles), frames in breaks, server xruns, the largest DSP
// load the server reported, then the first breaks. With --idle it listens to
// nothing and counts the server's xruns only (the machine's share, without
// the player).
//
// Threads: main (connects, waits, reports); JACK's process thread (checks,
// touches only atomics and its own state); JACK's notification thread (xrun
// count).
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Listener {
  jack_client_t* client = nullptr;
  jack_port_t* in = nullptr;
  // Process thread only.
  bool havePrev = false;
  int prev = 0;
  bool inBreak = false;
  int run = 0;  // frames in a row that followed each other, before the start
  // The first breaks: frame number, the sample before and the sample.
  long long breakAt[4][3] = {};
  // Shared.
  std::atomic<bool> started{false};
  std::atomic<uint64_t> checked{0};
  std::atomic<uint64_t> breaks{0};
  std::atomic<uint64_t> playerBreaks{0};  // silence or a jump the server does not explain
  std::atomic<uint64_t> lostCycles{0};    // whole periods the listener missed
  std::atomic<uint64_t> broken{0};
  std::atomic<uint64_t> xruns{0};
  std::atomic<bool> checking{true};

  static int Process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<Listener*>(arg);
    const auto* x = static_cast<const float*>(jack_port_get_buffer(self->in, n));
    if (!self->checking.load(std::memory_order_relaxed)) return 0;
    for (jack_nframes_t i = 0; i < n; ++i) {
      const int v = static_cast<int>(std::lround(x[i] * 32768.0f));
      const bool follows = self->havePrev && ((v - self->prev) & 0xffff) == 1;
      const int last = self->prev;
      self->prev = v;
      self->havePrev = true;
      if (!self->started.load(std::memory_order_relaxed)) {
        self->run = follows ? self->run + 1 : 0;
        if (self->run >= 256) self->started.store(true);
        continue;
      }
      self->checked.fetch_add(1, std::memory_order_relaxed);
      if (!follows) {
        self->broken.fetch_add(1, std::memory_order_relaxed);
        if (!self->inBreak) {
          // A jump forward by whole periods, without silence, is a cycle the
          // listener lost while the player's ran (the server's xrun); silence
          // or anything else is the player's.
          const int skipped = (v - last - 1) & 0xffff;
          if (v != 0 && skipped % static_cast<int>(n) == 0) {
            self->lostCycles.fetch_add(1, std::memory_order_relaxed);
          } else {
            self->playerBreaks.fetch_add(1, std::memory_order_relaxed);
          }
          const uint64_t k = self->breaks.fetch_add(1, std::memory_order_relaxed);
          if (k < 4) {
            self->breakAt[k][0] = static_cast<long long>(self->checked.load(std::memory_order_relaxed));
            self->breakAt[k][1] = last;
            self->breakAt[k][2] = v;
          }
        }
        self->inBreak = true;
      } else {
        self->inBreak = false;
      }
    }
    return 0;
  }
  static int Xrun(void* arg) {
    static_cast<Listener*>(arg)->xruns.fetch_add(1);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  bool idle = false;
  std::string ports[2] = {"cuewell:out_1", "cuewell:out_2"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--idle") {
      idle = true;
    } else if (a == "--ports" && i + 2 < argc) {
      ports[0] = argv[++i];
      ports[1] = argv[++i];
    } else {
      std::fprintf(stderr, "usage: cuewell_jack_soak [--seconds N] [--idle | --ports PORT1 PORT2]\n");
      return 2;
    }
  }
  Listener l;
  jack_status_t status{};
  l.client = jack_client_open("cwsoak", JackNoStartServer, &status);
  if (!l.client) {
    std::fprintf(stderr, "cuewell_jack_soak: no JACK server\n");
    return 1;
  }
  l.in = jack_port_register(l.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_port_t* unused = jack_port_register(l.client, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(l.client, &Listener::Process, &l);
  jack_set_xrun_callback(l.client, &Listener::Xrun, &l);
  if (jack_activate(l.client) != 0) return 1;
  // The player's ports appear once it opened its device (a bench may poll).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (idle) {
    l.started = true;
    l.checking = false;
  }
  while (!idle && !jack_port_by_name(l.client, ports[0].c_str())) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "cuewell_jack_soak: %s did not appear\n", ports[0].c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A client's ports exist before it is activated, and the ports of an
  // inactive client take no connection: asked again until they do.
  while (!idle && jack_connect(l.client, ports[0].c_str(), jack_port_name(l.in)) != 0) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "cuewell_jack_soak: %s cannot be connected\n", ports[0].c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!idle) jack_connect(l.client, ports[1].c_str(), jack_port_name(unused));
  while (!l.started.load()) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "cuewell_jack_soak: the ramp was not heard\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t xrunsBefore = l.xruns.load();
  float maxLoad = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    maxLoad = std::max(maxLoad, jack_cpu_load(l.client));
  }
  l.checking = false;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "seconds %.1f frames %llu breaks %llu player_breaks %llu listener_lost_cycles %llu broken_frames %llu "
      "server_xruns %llu max_dsp_load %.1f\n",
      secs, static_cast<unsigned long long>(l.checked.load()), static_cast<unsigned long long>(l.breaks.load()),
      static_cast<unsigned long long>(l.playerBreaks.load()), static_cast<unsigned long long>(l.lostCycles.load()),
      static_cast<unsigned long long>(l.broken.load()),
              static_cast<unsigned long long>(l.xruns.load() - xrunsBefore), maxLoad);
  for (uint64_t k = 0; k < std::min<uint64_t>(l.breaks.load(), 4); ++k) {
    std::printf("break at frame %lld: %lld then %lld\n", l.breakAt[k][0], l.breakAt[k][1], l.breakAt[k][2]);
  }
  jack_client_close(l.client);
  return 0;
}
