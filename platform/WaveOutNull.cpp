// The null device: plays silence, at real-time pace or as fast as it is fed.
// Also the clock that paces the file device.
#include <algorithm>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

void PacedClock::Setup(uint32_t byteRate, uint32_t blockAlign, bool fast) {
  m_byteRate = std::max<uint32_t>(byteRate, 1);
  m_blockAlign = std::max<uint32_t>(blockAlign, 1);
  m_fast = fast;
  // A card buffer of 60 ms, looked after every 30 ms: what has been taken is
  // heard at most 60 ms later, a device thread that is up to 30 ms late still
  // finds data in the card, and the device wakes about 33 times a second.
  m_capacity = static_cast<long>(m_byteRate * 3 / 50);
  m_capacity = std::max<long>(m_capacity - m_capacity % m_blockAlign, m_blockAlign);
  m_taken = 0;
  m_base = 0;
  m_running = false;
  m_ranDry = false;
  m_underruns = 0;
}

int64_t PacedClock::HeardAt(Clock::time_point now) {
  if (m_fast || !m_running) return m_taken;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - m_t0).count();
  int64_t h = m_base + us * static_cast<int64_t>(m_byteRate) / 1000000;
  h -= h % m_blockAlign;
  if (h >= m_taken) {
    // The card ran dry: the clock starts again with the next data.
    m_running = false;
    m_ranDry = true;
    return m_taken;
  }
  return h;
}

long PacedClock::Room() {
  if (m_fast) return 1L << 30;
  int64_t heard = HeardAt(Clock::now());
  long room = m_capacity - static_cast<long>(m_taken - heard);
  room = std::max<long>(room, 0);
  return room - room % static_cast<long>(m_blockAlign);
}

long PacedClock::Take(long bytes) {
  bytes -= bytes % m_blockAlign;
  if (m_fast) {
    m_taken += bytes;
    return bytes;
  }
  auto now = Clock::now();
  int64_t heard = HeardAt(now);
  long room = m_capacity - static_cast<long>(m_taken - heard);
  long n = std::min(bytes, std::max<long>(room, 0));
  n -= n % m_blockAlign;
  if (n <= 0) return 0;
  if (!m_running) {
    if (m_ranDry) ++m_underruns;
    m_ranDry = false;
    m_running = true;
    m_t0 = now;
    m_base = m_taken;
  }
  m_taken += n;
  return n;
}

long PacedClock::Delay() { return static_cast<long>(m_taken - HeardAt(Clock::now())); }

long PacedClock::Drop() {
  int64_t heard = HeardAt(Clock::now());
  long dropped = static_cast<long>(m_taken - heard);
  m_taken = heard;
  m_running = false;
  // A card stopped on purpose did not run dry.
  m_ranDry = false;
  return dropped;
}

long PacedClock::Rewind(long bytes) {
  const int64_t heard = HeardAt(Clock::now());
  long n = static_cast<long>(std::min<int64_t>(std::max<long>(bytes, 0), m_taken - heard));
  n -= n % static_cast<long>(m_blockAlign);
  m_taken -= n;
  if (m_taken == heard) {
    // Nothing left to play: the card stopped on purpose, it did not run dry.
    m_running = false;
    m_ranDry = false;
  }
  return n;
}

int64_t PacedClock::Heard() { return HeardAt(Clock::now()); }

std::chrono::microseconds PacedClock::Period() const {
  if (m_fast) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<int64_t>(m_capacity) * 500000 / m_byteRate);
}

namespace {

class NullBackend : public WaveOutBackend {
 public:
  NullBackend(bool fast, WaveOutTestFaults faults) : m_fast(fast), m_faults(faults) {}
  MMRESULT Open(const WAVEFORMATEX& format) override {
    m_clock.Setup(format.nAvgBytesPerSec, format.nBlockAlign, m_fast);
    return MMSYSERR_NOERROR;
  }
  long Write(const char*, long bytes) override {
    if (Failed()) return -1;
    if (m_faults.blockAfter >= 0 && m_taken >= m_faults.blockAfter) WaitWhileWaveOutBlocks();
    if (m_faults.stallAfter >= 0) {
      bytes = std::min<long>(bytes, std::max<int64_t>(m_faults.stallAfter - m_taken, 0));
    }
    long n = m_clock.Take(bytes);
    m_taken += n;
    return n;
  }
  long Delay() override { return Failed() ? -1 : m_clock.Delay(); }
  long Drop() override { return m_clock.Drop(); }
  long Rewind(long bytes) override { return m_clock.Rewind(bytes); }
  void Close() override {}
  std::chrono::microseconds Period() const override { return m_clock.Period(); }
  uint64_t Underruns() const override { return m_clock.Underruns(); }

 private:
  bool Failed() {
    if (m_faults.failAfter < 0 || m_clock.Heard() < m_faults.failAfter) return false;
    m_lastError = "null: the test device failed";
    return true;
  }
  bool m_fast;
  WaveOutTestFaults m_faults;
  PacedClock m_clock;
  int64_t m_taken = 0;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeNullBackend(bool fast, WaveOutTestFaults faults) {
  return std::make_unique<NullBackend>(fast, faults);
}

}  // namespace cuewell::platform
