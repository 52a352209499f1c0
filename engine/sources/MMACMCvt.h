#pragma once
// Chain components that convert their input through the codec manager:
// TMMACMConverter converts to a requested format, TMMPCMConverter to PCM (the
// last stage inside every audio file component).
//
// Threads: format changes, property setters and the chain operations run on
// the main thread while the chain is stopped; BufferLoad and BufferReady run
// on the fill thread. Every buffer is allocated at ChainOpen; fills allocate
// nothing of their own.
#include <cstdint>

#include "engine/core/MMDSPObj.h"
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMACMSup.h"
#include "engine/sources/MMWave.h"  // TMMMode

enum TMMConvertQuality { cqHigh, cqLow };

enum TMMRequiredParam { rpBits, rpChannels, rpSampleRate };
// A set of TMMRequiredParam, one bit per value.
class TMMRequiredParams {
 public:
  constexpr TMMRequiredParams() = default;
  constexpr TMMRequiredParams(std::initializer_list<TMMRequiredParam> values) {
    for (TMMRequiredParam v : values) m_bits |= 1u << v;
  }
  constexpr bool Contains(TMMRequiredParam v) const { return (m_bits >> v) & 1u; }
  constexpr bool operator==(const TMMRequiredParams&) const = default;

 private:
  uint32_t m_bits = 0;
};

class TMMACMConverter : public TMMDSPComponent {
 public:
  explicit TMMACMConverter(TMMComponent* owner = nullptr);
  ~TMMACMConverter() override;

  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value);
  TMMConvertQuality Quality() const { return m_quality; }
  void SetQuality(TMMConvertQuality value);

  // The requested output format. None, and formats set while loading or
  // being destroyed, are ignored.
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void InputFormatChanged(const WAVEFORMATEX* format) override;

  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void ChainReset() override;
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  void BufferReady(PWaveHdr lpWaveHdr) override;

  // The format this converter would produce from its input; none when
  // disabled. Here: the requested format.
  virtual TMMFormat TargetFormat() const;

  bool ConversionNeeded() const { return m_needed; }
  bool ConversionPossible() const { return m_possible; }
  const WAVEFORMATEX* InputFormat() const { return m_inputFormat.get(); }
  const WAVEFORMATEX* RequestedFormat() const { return m_requested.get(); }

 protected:
  void Loaded() override;
  // Re-derives needed / possible / target and announces the output format.
  void UpdateConversion();

 private:
  void CloseStream();
  bool OpenStream();
  [[noreturn]] void ConversionFailed();

  bool m_enabled = true;
  TMMConvertQuality m_quality = cqLow;
  TMMFormat m_inputFormat;
  TMMFormat m_requested;
  TMMFormat m_target;
  bool m_needed = false;
  bool m_possible = false;
  PMMConversionStream m_stream = nullptr;
  bool m_opened = false;
  bool m_started = false;
  bool m_inputMore = false;
  bool m_inputEnded = false;
  // Since the start or the last reset: the stages have given out everything
  // after the input ended (a codec may hold whole frames until the end
  // flag); source bytes were converted; any output was made.
  bool m_drained = false;
  bool m_fed = false;
  bool m_madeAny = false;
  TMMWaveHdr m_pullHdr{};   // pulls source chunks from Input
  TMMWaveHdr m_readyHdr{};  // carries converted played data to Output
};

class TMMPCMConverter : public TMMACMConverter {
 public:
  explicit TMMPCMConverter(TMMComponent* owner = nullptr);

  bool AutoConvert() const { return m_autoConvert; }
  void SetAutoConvert(bool value);
  // Clamped to 8000 .. 88200.
  int32_t SampleRate() const { return m_sampleRate; }
  void SetSampleRate(int32_t value);
  TMMBits BitLength() const { return m_bitLength; }
  void SetBitLength(TMMBits value);
  // Only mMono and mStereo are taken; other values are ignored.
  TMMMode Mode() const { return m_mode; }
  void SetMode(TMMMode value);
  TMMRequiredParams Required() const { return m_required; }
  void SetRequired(TMMRequiredParams value);

  // Accepts only processable PCM; raises EMMConverterError "Invalid WaveFormat".
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  TMMFormat TargetFormat() const override;

 private:
  void PropertyChanged();

  bool m_autoConvert = true;
  int32_t m_sampleRate = 11025;
  TMMBits m_bitLength = b8Bit;
  TMMMode m_mode = mMono;
  TMMRequiredParams m_required{rpBits, rpChannels, rpSampleRate};
};
