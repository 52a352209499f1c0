#pragma once
// A JACK client of the test's own on the test's JACK server
// (AlsaTestDevices.h): inputs cwrec:in_1 and cwrec:in_2, notes when they last
// carried sound and records both from its start (20 s at most), and counts
// the server's xruns meanwhile.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/WaveOut.h"
#include "support/AlsaTestDevices.h"
#include "support/DeviceDone.h"
#include "support/MainLoop.h"

namespace testsupport {

struct JackRecorder {
  jack_client_t* client = nullptr;
  jack_port_t* in[2] = {};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> lastSound{0};  // the cycle that last carried sound
  // Written by JACK's process thread only; frames [0, recorded) are final.
  std::vector<float> left = std::vector<float>(20 * 44100);
  std::vector<float> right = std::vector<float>(20 * 44100);
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> xruns{0};  // the server's, since Open
  // The device layer's underruns when the recorder opened.
  uint64_t underrunsBefore = cuewell::platform::WaveOutUnderruns();
  static int Xrun(void* arg) {
    ++static_cast<JackRecorder*>(arg)->xruns;
    return 0;
  }
  // Nothing but the device shaped the recording: no cycle was lost to the
  // server (an xrun: the machine's load) and the device's ring never ran dry
  // (its thread starved). On a loaded machine a test records again.
  bool Undisturbed() const { return xruns.load() == 0 && cuewell::platform::WaveOutUnderruns() == underrunsBefore; }
  static int Process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<JackRecorder*>(arg);
    const uint64_t cycle = ++self->cycles;
    const uint64_t at = self->recorded.load(std::memory_order_relaxed);
    const uint64_t keep = std::min<uint64_t>(n, self->left.size() - at);
    std::vector<float>* sides[2] = {&self->left, &self->right};
    for (int c = 0; c < 2; ++c) {
      const auto* x = static_cast<const float*>(jack_port_get_buffer(self->in[c], n));
      std::copy(x, x + keep, sides[c]->begin() + static_cast<ptrdiff_t>(at));
      if (std::any_of(x, x + n, [](float v) { return v != 0.0f; })) self->lastSound = cycle;
    }
    self->recorded.store(at + keep, std::memory_order_release);
    return 0;
  }
  bool Open() {
    jack_status_t status{};
    client = jack_client_open("cwrec", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                              JackTestServerName().c_str());
    if (!client) return false;
    in[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    in[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, &JackRecorder::Process, this);
    jack_set_xrun_callback(client, &JackRecorder::Xrun, this);
    return jack_activate(client) == 0;
  }
  // Connects the output ports PREFIX1 and PREFIX2 (e.g. "cuewell:out_") to
  // the inputs.
  bool ConnectFrom(const std::string& prefix) {
    return jack_connect(client, (prefix + "1").c_str(), "cwrec:in_1") == 0 &&
           jack_connect(client, (prefix + "2").c_str(), "cwrec:in_2") == 0;
  }
  ~JackRecorder() {
    if (client) jack_client_close(client);
  }
  // The largest step between neighbouring left samples in [from, to).
  float MaxStep(uint64_t from, uint64_t to) const {
    float step = 0;
    for (uint64_t i = from; i + 1 < to; ++i) step = std::max(step, std::fabs(left[i + 1] - left[i]));
    return step;
  }
};

// Buffers of 16-bit stereo holding a 441 Hz tone at half scale, and the
// largest step between its neighbouring samples (as floats).
inline void FillTone(Buffers& b, uint32_t rate) {
  int64_t k = 0;
  for (auto& data : b.data) {
    auto* s = reinterpret_cast<int16_t*>(data.data());
    for (size_t i = 0; i < data.size() / 4; ++i, ++k) {
      s[2 * i] = s[2 * i + 1] =
          static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 441 * static_cast<double>(k) / rate)));
    }
  }
}
inline float ToneStep(uint32_t rate) { return static_cast<float>(2 * 0.5 * std::sin(M_PI * 441 / rate)); }

// What the recorder heard of a tone stopped half a second in: where the
// sound started, the frames recorded just before and just after the reset,
// the last frame of sound, and the end of the recording (30 periods after
// the close, which comes 30 periods after the reset).
struct StopHeard {
  uint64_t start = 0, before = 0, reset = 0, last = 0, end = 0;
};
inline ::testing::AssertionResult StopMidTone(JackRecorder& rec, cuewell::platform::HWAVEOUT dev, uint64_t period,
                                              StopHeard& heard) {
  namespace cp = cuewell::platform;
  uint64_t& start = heard.start;
  if (!WaitUntil([&] {
        const uint64_t n = rec.recorded.load(std::memory_order_acquire);
        while (start < n && rec.left[start] == 0.0f) ++start;
        return start < n && n > start + 44100 / 2;
      }))
    return ::testing::AssertionFailure() << "the tone was not heard";
  heard.before = rec.recorded.load(std::memory_order_acquire);
  if (cp::waveOutReset(dev) != cp::MMSYSERR_NOERROR) return ::testing::AssertionFailure() << "the reset failed";
  heard.reset = rec.recorded.load(std::memory_order_acquire);
  if (!WaitUntil([&] { return rec.recorded.load() > heard.reset + 30 * period; }))
    return ::testing::AssertionFailure() << "no cycles after the reset";
  if (cp::waveOutClose(dev) != cp::MMSYSERR_NOERROR) return ::testing::AssertionFailure() << "the close failed";
  const uint64_t closed = rec.recorded.load(std::memory_order_acquire);
  if (!WaitUntil([&] { return rec.recorded.load() > closed + 30 * period; }))
    return ::testing::AssertionFailure() << "no cycles after the close";
  heard.end = rec.recorded.load(std::memory_order_acquire);
  if (heard.end >= rec.left.size()) return ::testing::AssertionFailure() << "the recording is full";
  heard.last = heard.end;
  while (heard.last > 0 && rec.left[heard.last - 1] == 0.0f) --heard.last;
  return ::testing::AssertionSuccess();
}

// Runs attempt (which records with a recorder of its own and returns whether
// that recording was undisturbed, checking it only then) up to five times.
// False when every recording was disturbed by the machine's load.
template <class Attempt>
bool RecordUndisturbed(Attempt attempt) {
  for (int i = 0; i < 5; ++i) {
    if (attempt()) return true;
  }
  return false;
}
constexpr const char* kTooLoaded = "the JACK server lost cycles in every recording (a machine too loaded to hear it)";

}  // namespace testsupport
