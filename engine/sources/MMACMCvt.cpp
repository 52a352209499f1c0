/*
 * Converts audio from an input format to a target format through a conversion stream, or passes it
 * through unchanged when no conversion is needed or possible. Every setter ends in
 * UpdateConversion, which works out from the input format, Enabled and TargetFormat whether a
 * conversion is needed and possible, and announces downstream either the target or the input
 * format. ChainOpen opens the stream. BufferLoad pulls input and drains converted output into the
 * requested buffer, and BufferReady converts pushed buffers and forwards them in pieces.
 * TMMPCMConverter restricts formats to PCM and derives its target from its own properties.
 */
#include "engine/sources/MMACMCvt.h"

#include <algorithm>
#include <cstring>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/sources/MMConverterFill.h"

namespace {

// Source pulled per conversion, rounded down to whole input blocks.
constexpr uint32_t kConverterChunk = 8192;
// Conversions in a row that may yield nothing before the fill gives up.
constexpr int kMaxEmptyChunks = 5;

}  // namespace

// ---------------------------------------------------------------------------
// TMMACMConverter

TMMACMConverter::TMMACMConverter(TMMComponent* owner) : TMMDSPComponent(owner) {}

// Marking destruction first makes SetWaveFormat return at once for the rest of the teardown.
TMMACMConverter::~TMMACMConverter() {
  MarkDestroying();
  CloseStream();
}

void TMMACMConverter::SetEnabled(bool value) {
  if (value == m_enabled) return;
  m_enabled = value;
  UpdateConversion();
}

void TMMACMConverter::SetQuality(TMMConvertQuality value) {
  if (value == m_quality) return;
  m_quality = value;
  UpdateConversion();
}

void TMMACMConverter::SetWaveFormat(const WAVEFORMATEX* value) {
  // A call while loading is dropped; Loaded re-derives the conversion once loading is done.
  if (value == nullptr || Loading() || Destroying()) return;
  // When the stored record is passed back in, the copy is skipped, since it would replace the
  // record it reads from.
  if (value != m_requested.get()) m_requested = CopyFormat(value);
  UpdateConversion();
}

void TMMACMConverter::InputFormatChanged(const WAVEFORMATEX* format) {
  if (format != m_inputFormat.get()) m_inputFormat = CopyFormat(format);
  UpdateConversion();
}

TMMFormat TMMACMConverter::TargetFormat() const {
  if (!m_enabled) return nullptr;
  return CopyFormat(m_requested.get());
}

void TMMACMConverter::Loaded() {
  TMMCustomDSPComponent::Loaded();
  UpdateConversion();
}

// Both flags are cleared first. A disabled converter, or one with no input format, therefore ends
// with nothing needed and announces its input's format.
void TMMACMConverter::UpdateConversion() {
  m_needed = false;
  m_possible = false;
  if (m_inputFormat && m_enabled) {
    m_target = TargetFormat();
    if (FormatsDiffer(m_inputFormat.get(), m_target.get())) {
      m_needed = true;
      if (CanConvert(m_inputFormat.get(), m_target.get(), m_quality == cqLow)) {
        m_possible = true;
        TMMDSPComponent::SetWaveFormat(m_target.get());
      }
    }
  }
  // With no possible conversion, downstream sees the input's own format, matching BufferLoad's
  // pass-through.
  if (!m_possible) TMMDSPComponent::SetWaveFormat(m_inputFormat.get());
  // Formats changed under an opened converter: its stream must follow, or it
  // would convert from the old format.
  if (m_opened) {
    CloseStream();
    // If the reopen fails, the converter passes data through; m_opened stays set, so ChainOpen
    // does not try again.
    if (m_needed && m_possible && !OpenStream()) m_possible = false;
  }
}

bool TMMACMConverter::OpenStream() {
  m_stream = OpenConversionStream(m_inputFormat.get(), m_target.get(), nullptr, m_quality == cqLow,
                                  kConverterChunk);
  return m_stream != nullptr;
}

void TMMACMConverter::CloseStream() {
  CloseConversionStream(m_stream);
  m_stream = nullptr;
}

void TMMACMConverter::ConversionFailed() {
  m_possible = false;
  throw EMMConverterError(EngineMessage(msgConvertFailed));
}

// Throws when a conversion is needed but impossible, or its stream will not open. A disabled
// converter never sets m_opened, so BufferLoad passes through.
void TMMACMConverter::ChainOpen() {
  if (!m_opened && m_enabled) {
    if (m_needed) {
      if (!m_possible || !OpenStream()) ConversionFailed();
    }
    m_opened = true;
  }
  TMMDSPComponent::ChainOpen();
}

// The base starts first. The end flags are cleared only on the first start after an open, not on
// every start.
void TMMACMConverter::ChainStart() {
  TMMDSPComponent::ChainStart();
  if (m_opened && !m_started) {
    m_started = true;
    m_inputMore = false;
    m_inputEnded = false;
    m_drained = m_fed = m_madeAny = false;
  }
}

void TMMACMConverter::ChainStop() {
  if (m_started) {
    m_started = false;
    // Moving ReadPosition to OutputLength makes the pending output zero, so output converted
    // before the stop is never delivered.
    if (m_stream) m_stream->ReadPosition = m_stream->OutputLength;
  }
  TMMDSPComponent::ChainStop();
}

void TMMACMConverter::ChainClose() {
  if (m_started) {
    m_started = false;
    if (m_stream) m_stream->ReadPosition = m_stream->OutputLength;
  }
  m_opened = false;
  CloseStream();
  TMMDSPComponent::ChainClose();
}

void TMMACMConverter::ChainReset() {
  TMMDSPComponent::ChainReset();
  ResetConversionStream(m_stream);
  m_inputEnded = false;
  m_drained = m_fed = m_madeAny = false;
}

void TMMACMConverter::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  // Unless opened, started, connected and converting with a stream, buffers go through the base
  // unchanged.
  if (!(m_opened && m_started && Input() && m_possible && m_stream)) {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    return;
  }
  TMMConversionStream& s = *m_stream;
  struct Output {
    TMMConversionStream& stream;
    // This is clamped at 0, so a ReadPosition past OutputLength reads as nothing pending rather
    // than a huge unsigned count.
    uint32_t Pending() const { return uint32_t(std::max(0, stream.OutputLength - stream.ReadPosition)); }
    const uint8_t* Data() const { return stream.OutputBuffer + stream.ReadPosition; }
    void Take(uint32_t n) { stream.ReadPosition += int32_t(n); }
  } output{s};
  int emptyChunks = 0;
  // This returns More while converting can still give output, and Done once the stages are
  // drained. Pulled input that yields nothing counts toward kMaxEmptyChunks, and five such
  // conversions in a row throw. Any output resets the count.
  auto convert = [&](uint32_t pulled) {
    if (pulled > 0) {
      m_fed = true;
      if (ConvertChunk(m_stream, int32_t(pulled)) > 0) {
        m_madeAny = true;
        emptyChunks = 0;
        return TMMConvertStep::More;
      }
      // Once the input has ended, a chunk that converts to nothing falls through to the flush
      // below.
      if (!m_inputEnded) {
        if (++emptyChunks >= kMaxEmptyChunks) ConversionFailed();
        return TMMConvertStep::More;
      }
    }
    if (m_drained) return TMMConvertStep::Done;
    // The input has ended: let the stages give out what they still hold.
    // Their carries are converted; the last chunk is not fed a second time.
    if (FlushConversionStream(m_stream, 0) > 0) {
      m_madeAny = true;
      return TMMConvertStep::More;
    }
    m_drained = true;
    // Data went in and nothing at all came out (a codec whose packets this
    // file's framing does not let it find): a failed conversion, not a
    // silent cart.
    if (m_fed && !m_madeAny) ConversionFailed();
    return TMMConvertStep::Done;
  };
  // The shared fill is given the stream's SourceBuffer and Chunk for pulled input, plus the output
  // view and convert for draining. It updates m_inputMore and m_inputEnded.
  FillThroughConverter(*this, lpWaveHdr, m_pullHdr, s.SourceBuffer, s.Chunk, m_started, m_inputMore, m_inputEnded,
                       output, convert);
  // Until the stages are drained they may hold whole codec frames: the fill
  // that ends exactly on the last chunk's output is not the end.
  MoreBuffers = m_inputMore || s.ReadPosition < s.OutputLength || s.LeftoverPending || (m_inputEnded && !m_drained);
}

// This is the push path: data arriving already recorded is converted in Chunk-sized pieces. With
// Chunk 8192, a 10000-byte buffer converts 8192 then 1808 bytes.
void TMMACMConverter::BufferReady(PWaveHdr lpWaveHdr) {
  if (!(m_opened && m_started && Output() && m_possible && m_stream)) {
    TMMDSPComponent::BufferReady(lpWaveHdr);
    return;
  }
  TMMConversionStream& s = *m_stream;
  const TMMWaveHdr& played = *AsMMWaveHdr(lpWaveHdr);
  const uint32_t length = lpWaveHdr->dwBytesRecorded;
  // With a floor of 1, a BufferSize of 0 still advances ReadPosition, so the loop below ends.
  const uint32_t limit = uint32_t(std::max(1, BufferSize()));
  for (uint32_t pos = 0; pos < length;) {
    const uint32_t n = std::min(s.Chunk, length - pos);
    std::memcpy(s.SourceBuffer, lpWaveHdr->lpData + pos, n);
    pos += n;
    // A chunk that yields nothing is a failure only while the stream holds no leftover and is not
    // starved for more input.
    if (ConvertChunk(m_stream, int32_t(n)) < 1 && !s.LeftoverPending && !s.Starved) ConversionFailed();
    while (s.ReadPosition < s.OutputLength) {
      const uint32_t k = std::min(uint32_t(s.OutputLength - s.ReadPosition), limit);
      // Starting from the played header carries its other fields along; only the data pointer and
      // lengths are replaced per piece.
      m_readyHdr = played;
      m_readyHdr.wh.lpData = reinterpret_cast<char*>(s.OutputBuffer + s.ReadPosition);
      m_readyHdr.wh.dwBufferLength = k;
      m_readyHdr.wh.dwBytesRecorded = k;
      s.ReadPosition += int32_t(k);
      TMMDSPComponent::BufferReady(&m_readyHdr.wh);
    }
  }
}

// ---------------------------------------------------------------------------
// TMMPCMConverter

TMMPCMConverter::TMMPCMConverter(TMMComponent* owner) : TMMACMConverter(owner) {}

void TMMPCMConverter::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value == nullptr) return;
  // Null is ignored, and anything but processable PCM is rejected with an error rather than
  // converted.
  if (!IsProcessablePCM(value)) throw EMMConverterError(EngineMessage(msgInvalidWaveFormat));
  TMMACMConverter::SetWaveFormat(value);
}

// Without an input, the target comes from the properties: bits (m_bitLength + 1) * 8, channels
// m_mode + 1 and SampleRate. With an input, the suggested format is used, and unless AutoConvert
// is set, each part listed in Required is replaced by the property's value.
TMMFormat TMMPCMConverter::TargetFormat() const {
  if (!Enabled()) return nullptr;
  const WAVEFORMATEX* input = InputFormat();
  WAVEFORMATEX f{};
  if (input == nullptr) {
    MakePCMFormat(f, uint16_t((m_bitLength + 1) * 8), uint16_t(m_mode + 1), uint32_t(m_sampleRate));
  } else {
    f = SuggestPCMFormat(input);
    if (!m_autoConvert) {
      const uint16_t bits = m_required.Contains(rpBits) ? uint16_t((m_bitLength + 1) * 8) : f.wBitsPerSample;
      const uint16_t channels = m_required.Contains(rpChannels) ? uint16_t(m_mode + 1) : f.nChannels;
      const uint32_t rate = m_required.Contains(rpSampleRate) ? uint32_t(m_sampleRate) : f.nSamplesPerSec;
      MakePCMFormat(f, bits, channels, rate);
    }
  }
  // A record still tagged 0 gives no target at all.
  if (f.wFormatTag == 0) return nullptr;
  return CopyFormat(&f);
}

void TMMPCMConverter::PropertyChanged() {
  // The target follows the properties, not the requested record; re-deriving
  // the conversion is what a property change amounts to.
  UpdateConversion();
}

void TMMPCMConverter::SetAutoConvert(bool value) {
  if (value == m_autoConvert) return;
  m_autoConvert = value;
  PropertyChanged();
}

void TMMPCMConverter::SetSampleRate(int32_t value) {
  // The value is clamped before the comparison, so 96000 is stored as 88200, and setting it again
  // while 88200 is already stored changes nothing.
  value = std::clamp(value, 8000, 88200);
  if (value == m_sampleRate) return;
  m_sampleRate = value;
  PropertyChanged();
}

void TMMPCMConverter::SetBitLength(TMMBits value) {
  // Only 8- and 16-bit lengths are taken; any other value is ignored without an error.
  if (value == m_bitLength || (value != b8Bit && value != b16Bit)) return;
  m_bitLength = value;
  PropertyChanged();
}

void TMMPCMConverter::SetMode(TMMMode value) {
  // Only mono or stereo is taken; any other mode is ignored.
  if (value == m_mode || (value != mMono && value != mStereo)) return;
  m_mode = value;
  PropertyChanged();
}

void TMMPCMConverter::SetRequired(TMMRequiredParams value) {
  if (value == m_required) return;
  m_required = value;
  PropertyChanged();
}
