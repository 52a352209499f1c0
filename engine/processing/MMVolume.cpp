#include "engine/processing/MMVolume.h"

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/processing/MMPCMSup.h"

namespace {
uint64_t PackGains(int32_t left, int32_t right) {
  return static_cast<uint64_t>(static_cast<uint32_t>(left)) | (static_cast<uint64_t>(static_cast<uint32_t>(right)) << 32);
}
}  // namespace

TMMVolume::TMMVolume(TMMComponent* owner) : TMMDSPComponent(owner), m_gains(PackGains(PcmUnityGain, PcmUnityGain)) {}

TMMVolume::~TMMVolume() {
  MarkDestroying();
  m_active = false;
}

void TMMVolume::SetVolume(int32_t value) {
  if (value == m_volume) return;
  m_volume = Clamp<int32_t>(value, 0, 32768);
  UpdateGains();
}

void TMMVolume::SetPanning(int32_t value) {
  if (value == m_panning) return;
  m_panning = Clamp<int32_t>(value, -16384, 16384);
  UpdateGains();
}

void TMMVolume::UpdateGains() {
  int32_t left = 0, right = 0;
  VolumeToGains(m_volume, m_panning, left, right);
  m_gains.store(PackGains(left, right), std::memory_order_release);
}

int32_t TMMVolume::LeftGain() const {
  return static_cast<int32_t>(static_cast<uint32_t>(m_gains.load(std::memory_order_acquire)));
}

int32_t TMMVolume::RightGain() const {
  return static_cast<int32_t>(static_cast<uint32_t>(m_gains.load(std::memory_order_acquire) >> 32));
}

void TMMVolume::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value && !IsProcessablePCM(value)) throw EMMVolumeError(EngineMessage(msgInvalidWaveFormat));
  TMMDSPComponent::SetWaveFormat(value);
}

void TMMVolume::ChainOpen() {
  if (!m_active) m_active = IsProcessablePCM(WaveFormat());
  TMMDSPComponent::ChainOpen();
}

void TMMVolume::ChainClose() {
  m_active = false;
  TMMDSPComponent::ChainClose();
}

void TMMVolume::ApplyGain(PWaveHdr lpWaveHdr) {
  if (!Enabled() || !m_active.load(std::memory_order_relaxed) || !lpWaveHdr) return;
  const uint64_t gains = m_gains.load(std::memory_order_acquire);
  PcmApplyGain(WaveFormat(), lpWaveHdr->lpData, lpWaveHdr->dwBytesRecorded,
               static_cast<int32_t>(static_cast<uint32_t>(gains)), static_cast<int32_t>(static_cast<uint32_t>(gains >> 32)));
}

void TMMVolume::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
  ApplyGain(lpWaveHdr);
}

void TMMVolume::BufferReady(PWaveHdr lpWaveHdr) {
  ApplyGain(lpWaveHdr);
  TMMDSPComponent::BufferReady(lpWaveHdr);
}
