#pragma once
// The device tests' side of the device layer: PCM formats, buffers of 10 ms,
// and the done notifications of one device, waited for as events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/WaveFormat.h"
#include "platform/WaveOut.h"

namespace testsupport {

using cuewell::platform::HWAVEOUT;

inline WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

// Whole frames of 10 ms.
inline uint32_t Tenth(const WAVEFORMATEX& f) { return f.nSamplesPerSec / 100 * f.nBlockAlign; }

// The done notifications of one device.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WAVEHDR*> done;
  static void Proc(HWAVEOUT, uint32_t msg, uintptr_t instance, uintptr_t p1, uintptr_t) {
    if (msg != cuewell::platform::MM_WOM_DONE) return;
    auto* self = reinterpret_cast<Done*>(instance);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->done.push_back(reinterpret_cast<WAVEHDR*>(p1));
    self->cv.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done.size() >= n; });
  }
};

struct Buffers {
  std::vector<std::vector<char>> data;
  std::vector<WAVEHDR> hdrs;
  Buffers(int count, size_t bytes) : data(static_cast<size_t>(count), std::vector<char>(bytes, 1)), hdrs(data.size()) {
    for (size_t i = 0; i < data.size(); ++i) {
      hdrs[i].lpData = data[i].data();
      hdrs[i].dwBufferLength = static_cast<uint32_t>(bytes);
    }
  }
};

inline void WriteAll(HWAVEOUT dev, Buffers& b) {
  for (auto& h : b.hdrs) {
    ASSERT_EQ(cuewell::platform::MMSYSERR_NOERROR, cuewell::platform::waveOutPrepareHeader(dev, &h));
    ASSERT_EQ(cuewell::platform::MMSYSERR_NOERROR, cuewell::platform::waveOutWrite(dev, &h));
  }
}

}  // namespace testsupport
