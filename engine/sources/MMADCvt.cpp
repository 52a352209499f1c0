/*
 * Decodes Microsoft ADPCM and three IMA-style tags to 8- or 16-bit PCM with built-in decoders, and
 * passes every other input through unchanged. UpdateTarget works out from the input format and the
 * properties whether decoding is needed and possible, announces the resulting output format, and
 * rebuilds the buffers of an opened converter. ChainOpen sizes an input buffer for one pull and an
 * output buffer for the samples decoded from it. BufferLoad then pulls input through
 * FillThroughConverter, decodes each pull and hands out the decoded bytes. Stop, reset and close
 * mark pending output as read, so stale output never crosses them.
 */
#include "engine/sources/MMADCvt.h"

#include <algorithm>
#include <new>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/sources/MMConverterFill.h"

namespace {

// Input is pulled in pieces of this size, rounded down to whole blocks.
constexpr uint32_t kInputPull = 4096;

bool IsImaStyle(uint16_t tag) {
  return tag == WAVE_FORMAT_MEDIAVISION_ADPCM || tag == WAVE_FORMAT_ANTEX_ADPCME ||
         tag == WAVE_FORMAT_ANTEX_DVI_OKI_ADPCME;
}

}  // namespace

TMMADPCMConverter::TMMADPCMConverter(TMMComponent* owner) : TMMDSPComponent(owner) {}

TMMADPCMConverter::~TMMADPCMConverter() { MarkDestroying(); }

void TMMADPCMConverter::SetBitLength(TMMBits value) {
  // Only the 8- and 16-bit lengths are taken; any other value, like the current one, changes
  // nothing.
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
  // The copy is skipped when the caller passes back this converter's own stored format.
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
  // PCM input, or a disabled converter, needs no conversion; the output is then the input format.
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
      // The target keeps the input's channels and rate and takes its sample size from the bit
      // length.
      MakePCMFormat(pcm, uint16_t((m_bitLength + 1) * 8), in->nChannels, in->nSamplesPerSec);
      m_target = CopyFormat(&pcm);
      m_possible = true;
      TMMDSPComponent::SetWaveFormat(m_target.get());
    }
  }
  // Input that is not decoded is announced unchanged as the output format.
  if (!m_possible) TMMDSPComponent::SetWaveFormat(in);
  // An opened converter whose input changed needs buffers for the new format.
  if (m_opened) {
    ReleaseBuffers();
    m_opened = false;
    // The converter reopens only when it can run; otherwise it stays closed without buffers.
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
    // A conversion that is needed but not possible is an error here, not a pass-through.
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
        // 4096 input bytes hold 8192 four-bit samples, which take at most 16384 bytes as 16-bit
        // PCM.
        m_inSize = kInputPull;
        m_outSize = 4 * kInputPull;  // two 16-bit samples per byte
      }
      m_inBuffer.reset(new uint8_t[m_inSize]());
      m_outBuffer.reset(new uint8_t[m_outSize]());
    }
    // Without conversion no buffers exist, and BufferLoad takes the pass-through path.
    m_outLength = m_readPosition = 0;
    m_opened = true;
  }
  TMMDSPComponent::ChainOpen();
}

void TMMADPCMConverter::ChainStart() {
  TMMDSPComponent::ChainStart();
  // Decoding state is cleared only on the first start after opening, so a repeated start keeps the
  // pending output.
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
    // Undelivered decoded bytes are dropped by marking all of them as read.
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
  // Decoded bytes from before the reposition are dropped, and the IMA decoder starts afresh.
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
  // The IMA-style decoders produce 16-bit samples; for 8-bit output these are narrowed in place,
  // and the narrowed length is returned.
  uint32_t made = in->wFormatTag == WAVE_FORMAT_MEDIAVISION_ADPCM
                      ? IMADecodeTableA(m_inBuffer.get(), bytes, m_outBuffer.get(), m_outSize, in->nChannels, m_ima)
                      : IMADecodeTableB(m_inBuffer.get(), bytes, m_outBuffer.get(), m_outSize, in->nChannels, m_ima);
  if (bits == 8) made = PcmConvertBits(8, m_outBuffer.get(), 16, m_outBuffer.get(), made);
  return made;
}

void TMMADPCMConverter::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  // If any condition is unmet, the buffer goes through the base component untouched; this includes
  // every call after a conversion was abandoned.
  if (!(m_opened && m_started && m_enabled && Input() && m_possible && m_inBuffer)) {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    return;
  }
  lpWaveHdr->dwBytesRecorded = 0;
  // Shows FillThroughConverter the undelivered part of the decoded buffer and advances the read
  // position as bytes are taken.
  struct Output {
    TMMADPCMConverter& c;
    uint32_t Pending() const { return c.m_outLength - c.m_readPosition; }
    const uint8_t* Data() const { return c.m_outBuffer.get() + c.m_readPosition; }
    void Take(uint32_t n) { c.m_readPosition += n; }
  } output{*this};
  auto convert = [this](uint32_t pulled) {
    if (pulled < 1) return TMMConvertStep::Done;
    const uint32_t decoded = Decode(pulled);
    if (decoded == 0) {
      // A pull that decodes to nothing after the input has ended ends the fill.
      if (m_inputEnded) return TMMConvertStep::Done;
      // Input keeps coming but nothing decodes: give up converting.
      m_possible = false;
      return TMMConvertStep::Abandon;
    }
    m_outLength = decoded;
    // Each decode replaces the whole output buffer, so reading restarts at its start.
    m_readPosition = 0;
    return TMMConvertStep::More;
  };
  const bool filled = FillThroughConverter(*this, lpWaveHdr, m_pullHdr, m_inBuffer.get(), m_inSize, m_started,
                                           m_inputMore, m_inputEnded, output, convert);
  // MoreBuffers is set only after a successful fill: true while the input has more or decoded
  // bytes are still pending.
  if (filled) MoreBuffers = m_inputMore || m_readPosition < m_outLength;
}
