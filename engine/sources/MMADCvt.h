#pragma once
// TMMADPCMConverter: decodes Microsoft ADPCM and the IMA-style formats of
// tags 0x0003, 0x0033 and 0x0206 to PCM with the engine's own decoders,
// without the codec manager. It is the first stage after the file source in
// every audio file component; every other format passes through unchanged.
//
// Threads: format changes, property setters and the chain operations run on
// the main thread while the chain is stopped; BufferLoad runs on the fill
// thread. Both buffers are allocated at ChainOpen. The IMA decoder state is
// kept per instance, so several converters may decode at the same time.
#include <cstdint>
#include <memory>

#include "engine/core/MMDSPObj.h"
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMADPCM.h"

class TMMADPCMConverter : public TMMDSPComponent {
 public:
  explicit TMMADPCMConverter(TMMComponent* owner = nullptr);
  ~TMMADPCMConverter() override;

  TMMBits BitLength() const { return m_bitLength; }
  void SetBitLength(TMMBits value);
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value);

  // True when nothing needs converting or the needed conversion is possible.
  bool Usable() const { return !m_needed || m_possible; }
  bool ConversionNeeded() const { return m_needed; }
  bool ConversionPossible() const { return m_possible; }

  // Has no effect: the format always follows the input.
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void InputFormatChanged(const WAVEFORMATEX* format) override;

  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void ChainReset() override;
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;

 protected:
  void Loaded() override;

 private:
  void UpdateTarget();
  uint32_t Decode(uint32_t bytes);
  void ReleaseBuffers();

  TMMBits m_bitLength = b16Bit;
  bool m_enabled = true;
  TMMFormat m_inputFormat;
  TMMFormat m_target;
  bool m_needed = false;
  bool m_possible = false;
  bool m_opened = false;
  bool m_started = false;
  bool m_inputMore = false;
  bool m_inputEnded = false;
  std::unique_ptr<uint8_t[]> m_inBuffer;
  uint32_t m_inSize = 0;
  std::unique_ptr<uint8_t[]> m_outBuffer;
  uint32_t m_outSize = 0;
  uint32_t m_outLength = 0;
  uint32_t m_readPosition = 0;
  TMMIMAState m_ima{};
  TMMWaveHdr m_pullHdr{};
};
