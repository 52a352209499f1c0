/*
 * Scales PCM in place by a left and right gain derived from volume and panning: BufferLoad applies
 * it after the input filled the buffer, BufferReady before handing the buffer on. The setters
 * clamp and republish the gain pair; ChainOpen arms the gain step only for a processable format,
 * and ChainClose disarms it.
 */
#include "engine/processing/MMVolume.h"

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/processing/MMPCMSup.h"

namespace {
}  // namespace

TMMVolume::TMMVolume(TMMComponent* owner) : TMMDSPComponent(owner) {}

TMMVolume::~TMMVolume() {
  MarkDestroying();
  m_active = false;
}

void TMMVolume::SetVolume(int32_t value) {
  if (value == m_volume) return;
  // The early return compares the raw value, so an out-of-range value is clamped and republished
  // on every call.
  m_volume = Clamp<int32_t>(value, 0, 32768);
  m_gains.Set(m_volume, m_panning);
}

void TMMVolume::SetPanning(int32_t value) {
  if (value == m_panning) return;
  m_panning = Clamp<int32_t>(value, -16384, 16384);
  m_gains.Set(m_volume, m_panning);
}

int32_t TMMVolume::LeftGain() const {
  return m_gains.Left();
}

int32_t TMMVolume::RightGain() const {
  return m_gains.Right();
}

void TMMVolume::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value && !IsProcessablePCM(value)) throw EMMVolumeError(EngineMessage(msgInvalidWaveFormat));
  TMMDSPComponent::SetWaveFormat(value);
}

void TMMVolume::ChainOpen() {
  // Once armed, the step stays armed over repeated opens until ChainClose clears it.
  if (!m_active) m_active = IsProcessablePCM(WaveFormat());
  TMMDSPComponent::ChainOpen();
}

void TMMVolume::ChainClose() {
  m_active = false;
  TMMDSPComponent::ChainClose();
}

void TMMVolume::ApplyGain(PWaveHdr lpWaveHdr) {
  if (!Enabled() || !m_active.load(std::memory_order_relaxed) || !lpWaveHdr) return;
  int32_t left = 0, right = 0;
  m_gains.Get(left, right);
  // Only the recorded bytes are scaled, so an empty buffer is left untouched.
  PcmApplyGain(WaveFormat(), lpWaveHdr->lpData, lpWaveHdr->dwBytesRecorded, left, right);
}

void TMMVolume::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
  ApplyGain(lpWaveHdr);
}

void TMMVolume::BufferReady(PWaveHdr lpWaveHdr) {
  ApplyGain(lpWaveHdr);
  TMMDSPComponent::BufferReady(lpWaveHdr);
}
