// The null device: plays silence, at real-time pace or as fast as it is fed.
// Also the clock that paces the file device.
#include <algorithm>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

void PacedClock::Setup(uint32_t byteRate, uint32_t blockAlign, bool fast) {
  byteRate_ = std::max<uint32_t>(byteRate, 1);
  blockAlign_ = std::max<uint32_t>(blockAlign, 1);
  fast_ = fast;
  // A card buffer of 20 ms: what has been taken is heard at most that late.
  capacity_ = static_cast<long>(byteRate_ / 50);
  capacity_ = std::max<long>(capacity_ - capacity_ % blockAlign_, blockAlign_);
  taken_ = 0;
  base_ = 0;
  running_ = false;
}

int64_t PacedClock::HeardAt(Clock::time_point now) {
  if (fast_ || !running_) return taken_;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - t0_).count();
  int64_t h = base_ + us * static_cast<int64_t>(byteRate_) / 1000000;
  h -= h % blockAlign_;
  if (h >= taken_) {
    // The card ran dry: the clock starts again with the next data.
    running_ = false;
    return taken_;
  }
  return h;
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
  return dropped;
}

int64_t PacedClock::Heard() { return HeardAt(Clock::now()); }

std::chrono::microseconds PacedClock::TimeToRoom() {
  if (fast_) return std::chrono::microseconds(0);
  // Wake when half the card buffer is free, not for every block: the device
  // thread then moves data in 10 ms steps.
  long delay = Delay();
  long excess = delay - capacity_ / 2;
  if (excess <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(excess * 1000000LL / byteRate_ + 100);
}

namespace {

class NullBackend : public WaveOutBackend {
 public:
  NullBackend(bool fast, int64_t failAfter) : fast_(fast), failAfter_(failAfter) {}
  MMRESULT Open(const WAVEFORMATEX& format) override {
    clock_.Setup(format.nAvgBytesPerSec, format.nBlockAlign, fast_);
    return MMSYSERR_NOERROR;
  }
  long Write(const char*, long bytes) override {
    if (Failed()) return -1;
    return clock_.Take(bytes);
  }
  long Delay() override { return Failed() ? -1 : clock_.Delay(); }
  long Drop() override { return clock_.Drop(); }
  void Close() override {}
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::chrono::microseconds maxWait, bool wantRoom) override {
    if (wantRoom) maxWait = std::min(maxWait, clock_.TimeToRoom());
    cv.wait_for(lock, maxWait);
  }

 private:
  bool Failed() { return failAfter_ >= 0 && clock_.Heard() >= failAfter_; }
  bool fast_;
  int64_t failAfter_;
  PacedClock clock_;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeNullBackend(bool fast, int64_t failAfter) {
  return std::make_unique<NullBackend>(fast, failAfter);
}

}  // namespace cuewell::platform
