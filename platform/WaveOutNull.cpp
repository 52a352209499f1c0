// The null device: plays silence, at real-time pace or as fast as it is fed.
// Also the clock that paces the file device.
#include <algorithm>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

void PacedClock::Setup(uint32_t byteRate, uint32_t blockAlign, bool fast) {
  byteRate_ = std::max<uint32_t>(byteRate, 1);
  blockAlign_ = std::max<uint32_t>(blockAlign, 1);
  fast_ = fast;
  // A card buffer of 60 ms, looked after every 30 ms: what has been taken is
  // heard at most 60 ms later, a device thread that is up to 30 ms late still
  // finds data in the card, and the device wakes about 33 times a second.
  capacity_ = static_cast<long>(byteRate_ * 3 / 50);
  capacity_ = std::max<long>(capacity_ - capacity_ % blockAlign_, blockAlign_);
  taken_ = 0;
  base_ = 0;
  running_ = false;
  ranDry_ = false;
  underruns_ = 0;
}

int64_t PacedClock::HeardAt(Clock::time_point now) {
  if (fast_ || !running_) return taken_;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - t0_).count();
  int64_t h = base_ + us * static_cast<int64_t>(byteRate_) / 1000000;
  h -= h % blockAlign_;
  if (h >= taken_) {
    // The card ran dry: the clock starts again with the next data.
    running_ = false;
    ranDry_ = true;
    return taken_;
  }
  return h;
}

long PacedClock::Room() {
  if (fast_) return 1L << 30;
  int64_t heard = HeardAt(Clock::now());
  long room = capacity_ - static_cast<long>(taken_ - heard);
  room = std::max<long>(room, 0);
  return room - room % static_cast<long>(blockAlign_);
}

long PacedClock::Take(long bytes) {
  bytes -= bytes % blockAlign_;
  if (fast_) {
    taken_ += bytes;
    return bytes;
  }
  auto now = Clock::now();
  int64_t heard = HeardAt(now);
  long room = capacity_ - static_cast<long>(taken_ - heard);
  long n = std::min(bytes, std::max<long>(room, 0));
  n -= n % blockAlign_;
  if (n <= 0) return 0;
  if (!running_) {
    if (ranDry_) ++underruns_;
    ranDry_ = false;
    running_ = true;
    t0_ = now;
    base_ = taken_;
  }
  taken_ += n;
  return n;
}

long PacedClock::Delay() { return static_cast<long>(taken_ - HeardAt(Clock::now())); }

long PacedClock::Drop() {
  int64_t heard = HeardAt(Clock::now());
  long dropped = static_cast<long>(taken_ - heard);
  taken_ = heard;
  running_ = false;
  // A card stopped on purpose did not run dry.
  ranDry_ = false;
  return dropped;
}

long PacedClock::Rewind(long bytes) {
  const int64_t heard = HeardAt(Clock::now());
  long n = static_cast<long>(std::min<int64_t>(std::max<long>(bytes, 0), taken_ - heard));
  n -= n % static_cast<long>(blockAlign_);
  taken_ -= n;
  if (taken_ == heard) {
    // Nothing left to play: the card stopped on purpose, it did not run dry.
    running_ = false;
    ranDry_ = false;
  }
  return n;
}

int64_t PacedClock::Heard() { return HeardAt(Clock::now()); }

std::chrono::microseconds PacedClock::Period() const {
  if (fast_) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(capacity_) * 500000 / byteRate_);
}

namespace {

class NullBackend : public WaveOutBackend {
 public:
  NullBackend(bool fast, WaveOutTestFaults faults) : fast_(fast), faults_(faults) {}
  MMRESULT Open(const WAVEFORMATEX& format) override {
    clock_.Setup(format.nAvgBytesPerSec, format.nBlockAlign, fast_);
    return MMSYSERR_NOERROR;
  }
  long Write(const char*, long bytes) override {
    if (Failed()) return -1;
    if (faults_.blockAfter >= 0 && taken_ >= faults_.blockAfter) WaitWhileWaveOutBlocks();
    if (faults_.stallAfter >= 0) {
      bytes = std::min<long>(bytes, std::max<int64_t>(faults_.stallAfter - taken_, 0));
    }
    long n = clock_.Take(bytes);
    taken_ += n;
    return n;
  }
  long Delay() override { return Failed() ? -1 : clock_.Delay(); }
  long Drop() override { return clock_.Drop(); }
  long Rewind(long bytes) override { return clock_.Rewind(bytes); }
  void Close() override {}
  std::chrono::microseconds Period() const override { return clock_.Period(); }
  uint64_t Underruns() const override { return clock_.Underruns(); }

 private:
  bool Failed() {
    if (faults_.failAfter < 0 || clock_.Heard() < faults_.failAfter) return false;
    lastError_ = "null: the test device failed";
    return true;
  }
  bool fast_;
  WaveOutTestFaults faults_;
  PacedClock clock_;
  int64_t taken_ = 0;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeNullBackend(bool fast, WaveOutTestFaults faults) {
  return std::make_unique<NullBackend>(fast, faults);
}

}  // namespace cuewell::platform
