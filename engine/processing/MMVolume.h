#pragma once
// TMMVolume: scales the PCM data passing through it by a volume and a panning
// value, in place, on both flows: on pulled buffers after its input filled
// them, and on played buffers before it passes them on.
//
// Threads: the setters run on the main thread; the gain step runs on the
// thread that moves the buffer. The gain pair is kept in one atomic word, so
// the buffer thread always sees a left and right gain that belong together; a
// change takes effect from the next buffer processed after it.
#include <atomic>
#include <cstdint>

#include "engine/core/MMDSPObj.h"
#include "engine/processing/MMPCMSup.h"

class TMMVolume : public TMMDSPComponent {
 public:
  explicit TMMVolume(TMMComponent* owner = nullptr);
  ~TMMVolume() override;

  bool Enabled() const { return m_enabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool value) { m_enabled.store(value, std::memory_order_relaxed); }
  // 16384 = unity, 32768 = twice the amplitude; stored as Clamp(value, 0, 32768).
  int32_t Volume() const { return m_volume; }
  void SetVolume(int32_t value);
  // Positive values attenuate the left channel, negative the right one;
  // stored as Clamp(value, -16384, 16384).
  int32_t Panning() const { return m_panning; }
  void SetPanning(int32_t value);
  int32_t LeftGain() const;
  int32_t RightGain() const;

  // None or processable PCM; anything else raises EMMVolumeError
  // "Invalid WaveFormat" and the stage keeps its format.
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void ChainOpen() override;
  void ChainClose() override;
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  void BufferReady(PWaveHdr lpWaveHdr) override;

 private:
  void ApplyGain(PWaveHdr lpWaveHdr);

  std::atomic<bool> m_enabled{true};
  int32_t m_volume = 16384;
  int32_t m_panning = 0;
  // Left gain in the low 32 bits, right gain in the high 32 bits.
  TMMGainPair m_gains;
  std::atomic<bool> m_active{false};
};
