#include "engine/sources/MMADCvt.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"

namespace {

// Input is pulled in pieces of this size, rounded down to whole blocks.
constexpr uint32_t kInputPull = 4096;

void CopyLoopFields(TMMWaveHdr& to, const TMMWaveHdr& from) {
  to.Looping = from.Looping;
  to.LoopCount = from.LoopCount;
  to.LoopsLeft = from.LoopsLeft;
  to.Looped = from.Looped;
}

bool IsImaStyle(uint16_t tag) {
  return tag == WAVE_FORMAT_MEDIAVISION_ADPCM || tag == WAVE_FORMAT_ANTEX_ADPCME ||
         tag == WAVE_FORMAT_ANTEX_DVI_OKI_ADPCME;
}

}  // namespace

TMMADPCMConverter::TMMADPCMConverter(TMMComponent* owner) : TMMDSPComponent(owner) {}

TMMADPCMConverter::~TMMADPCMConverter() { MarkDestroying(); }

void TMMADPCMConverter::SetBitLength(TMMBits value) {
  if (value == m_bitLength || (value != b8Bit && value != b16Bit)) return;
  m_bitLength = value;
  UpdateTarget();
}

void TMMADPCMConverter::SetEnabled(bool value) {
  if (value == m_enabled) return;
  m_enabled = value;
  UpdateTarget();
}

void TMMADPCMConverter::SetWaveFormat(const WAVEFORMATEX*) {}

void TMMADPCMConverter::InputFormatChanged(const WAVEFORMATEX* format) {
  if (format != m_inputFormat.get()) m_inputFormat = CopyFormat(format);
  UpdateTarget();
}

void TMMADPCMConverter::Loaded() {
  TMMCustomDSPComponent::Loaded();
  UpdateTarget();
}

void TMMADPCMConverter::UpdateTarget() {
  m_needed = false;
  m_possible = false;
  m_target.reset();
  const WAVEFORMATEX* in = m_inputFormat.get();
  if (in && m_enabled && in->wFormatTag != WAVE_FORMAT_PCM) {
    m_needed = true;
    bool decodable = false;
    if (in->wFormatTag == WAVE_FORMAT_ADPCM) {
      decodable = IsDecodableMSADPCM(in);
    } else if (IsImaStyle(in->wFormatTag)) {
      // Tag 3 is also IEEE float in WAVE files: only 4-bit data is ADPCM.
      // Three or four IMA-style channels have no decoder.
      decodable = (in->nChannels == 1 || in->nChannels == 2) &&
                  (in->wFormatTag != WAVE_FORMAT_MEDIAVISION_ADPCM || in->wBitsPerSample == 4);
    }
    if (decodable) {
      WAVEFORMATEX pcm{};
      MakePCMFormat(pcm, uint16_t((m_bitLength + 1) * 8), in->nChannels, in->nSamplesPerSec);
      m_target = CopyFormat(&pcm);
      m_possible = true;
      TMMDSPComponent::SetWaveFormat(m_target.get());
    }
  }
  if (!m_possible) TMMDSPComponent::SetWaveFormat(in);
  // An opened converter whose input changed needs buffers for the new format.
  if (m_opened) {
    ReleaseBuffers();
    m_opened = false;
    if (m_enabled && (!m_needed || m_possible)) ChainOpen();
  }
}

void TMMADPCMConverter::ReleaseBuffers() {
  m_inBuffer.reset();
  m_outBuffer.reset();
  m_inSize = m_outSize = 0;
  m_outLength = m_readPosition = 0;
}

void TMMADPCMConverter::ChainOpen() {
  if (!m_opened && m_enabled) {
    if (m_needed && !m_possible) throw EMMADPCMError(EngineMessage(msgConvertFailed));
    if (m_needed) {
      const WAVEFORMATEX* in = m_inputFormat.get();
      const uint32_t targetAlign = m_target->nBlockAlign;
      if (in->wFormatTag == WAVE_FORMAT_ADPCM) {
        // Whole blocks per pull; a block larger than the pull is pulled alone.
        const uint32_t blocks = std::max<uint32_t>(1, kInputPull / in->nBlockAlign);
        m_inSize = blocks * in->nBlockAlign;
        m_outSize = MSADPCMSamplesPerBlock(in) * targetAlign * blocks;
      } else {
        m_inSize = kInputPull;
        m_outSize = 4 * kInputPull;  // two 16-bit samples per byte
      }
      m_inBuffer.reset(new uint8_t[m_inSize]());
      m_outBuffer.reset(new uint8_t[m_outSize]());
    }
    m_outLength = m_readPosition = 0;
    m_opened = true;
  }
  TMMDSPComponent::ChainOpen();
}

void TMMADPCMConverter::ChainStart() {
  TMMDSPComponent::ChainStart();
  if (m_opened && !m_started) {
    m_started = true;
    m_inputMore = false;
    m_inputEnded = false;
    m_outLength = m_readPosition = 0;
    m_ima = TMMIMAState{};
  }
}

void TMMADPCMConverter::ChainStop() {
  if (m_started) {
    m_started = false;
    m_readPosition = m_outLength;
  }
  TMMDSPComponent::ChainStop();
}

void TMMADPCMConverter::ChainClose() {
  if (m_started) {
    m_started = false;
    m_readPosition = m_outLength;
  }
  m_opened = false;
  ReleaseBuffers();
  TMMDSPComponent::ChainClose();
}

void TMMADPCMConverter::ChainReset() {
  TMMDSPComponent::ChainReset();
  m_readPosition = m_outLength;
  m_ima = TMMIMAState{};
  // A repositioned source delivers again, also after it had ended.
  m_inputEnded = false;
}

uint32_t TMMADPCMConverter::Decode(uint32_t bytes) {
  const WAVEFORMATEX* in = m_inputFormat.get();
  const int32_t bits = (m_bitLength + 1) * 8;
  if (in->wFormatTag == WAVE_FORMAT_ADPCM)
    return MSADPCMDecode(m_inBuffer.get(), bytes, m_outBuffer.get(), m_outSize, in->nChannels, in->nBlockAlign,
                         MSADPCMSamplesPerBlock(in), bits);
  uint32_t made = in->wFormatTag == WAVE_FORMAT_MEDIAVISION_ADPCM
                      ? IMADecodeTableA(m_inBuffer.get(), bytes, m_outBuffer.get(), m_outSize, in->nChannels, m_ima)
                      : IMADecodeTableB(m_inBuffer.get(), bytes, m_outBuffer.get(), m_outSize, in->nChannels, m_ima);
  if (bits == 8) made = PcmConvertBits(8, m_outBuffer.get(), 16, m_outBuffer.get(), made);
  return made;
}

void TMMADPCMConverter::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  if (!(m_opened && m_started && m_enabled && Input() && m_possible && m_inBuffer)) {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    return;
  }
  TMMWaveHdr& caller = *AsMMWaveHdr(lpWaveHdr);
  lpWaveHdr->dwBytesRecorded = 0;
  uint32_t space = lpWaveHdr->dwBufferLength;
  for (;;) {
    const uint32_t n = std::min(m_outLength - m_readPosition, space);
    if (n > 0) {
      std::memcpy(lpWaveHdr->lpData + lpWaveHdr->dwBytesRecorded, m_outBuffer.get() + m_readPosition, n);
      m_readPosition += n;
      lpWaveHdr->dwBytesRecorded += n;
      space -= n;
    }
    if (caller.Looped || !m_started || space < 1) break;

    uint32_t d = 0;
    if (!m_inputEnded) {
      m_pullHdr = TMMWaveHdr{};
      m_pullHdr.wh.lpData = reinterpret_cast<char*>(m_inBuffer.get());
      m_pullHdr.wh.dwBufferLength = m_inSize;
      CopyLoopFields(m_pullHdr, caller);
      m_inputMore = false;
      TMMDSPComponent::BufferLoad(&m_pullHdr.wh, m_inputMore);
      CopyLoopFields(caller, m_pullHdr);
      d = std::min(m_pullHdr.wh.dwBytesRecorded, m_inSize);
      if (!m_inputMore || d < 1) m_inputEnded = true;
      if (d < 1) break;
    }
    const uint32_t decoded = d > 0 ? Decode(d) : 0;
    if (decoded == 0) {
      if (m_inputEnded) break;
      // Input keeps coming but nothing decodes: give up converting.
      m_possible = false;
      return;
    }
    m_outLength = decoded;
    m_readPosition = 0;
  }
  MoreBuffers = m_inputMore || m_readPosition < m_outLength;
}
