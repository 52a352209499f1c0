// Decoding driver of the codec manager on libavcodec: every WAVE format tag
// that libavformat's RIFF table maps to a decoder. Output is always 16-bit PCM
// with the stream's declared channels and rate; a stream whose coded rate or
// channel count disagrees with its header is resampled / remixed to the header
// so the rest of the chain sees exactly the announced format.
//
// Damaged data never fails a conversion: a packet the decoder rejects is
// skipped, so a broken file plays what can be decoded of it.
//
// Built as a module of its own (libcuewell_acmcodec.so) that the codec
// manager opens by name on the first non-PCM format: linking libavcodec and
// libavformat into every program would load them, and everything they pull
// in, at every start, also for a PCM file.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/AcmDriver.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace cuewell::acm {

namespace {

// Largest packet handed to a decoder for codecs without natural blocks.
constexpr uint32_t kStreamPacketBytes = 4096;
// Decoded samples per channel one packet can hold beyond the average rate.
constexpr uint64_t kFrameSlackSamples = 8192;
// Bound on the frames one end flag takes out of a parser (a damaged stream
// must not keep the fill thread in the loop).
constexpr int kMaxParserFlushFrames = 256;

void QuietLibraries() {
  static std::once_flag once;
  // Damaged files are expected; their decoder complaints are not the user's.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

uint16_t EffectiveTag(const WAVEFORMATEX& f) {
  Extensible e{};
  return ReadExtensible(f, e) ? e.subTag : f.wFormatTag;
}

AVCodecID TagToCodec(const WAVEFORMATEX& f) {
  const uint16_t tag = EffectiveTag(f);
  if (tag == 0 || tag == kTagExtensible) return AV_CODEC_ID_NONE;
  if (tag == WAVE_FORMAT_PCM) {
    // Plain PCM of 8 or 16 bits belongs to the PCM driver; this one takes the
    // wider integer PCM of extensible headers.
    if (f.wFormatTag == WAVE_FORMAT_PCM) return AV_CODEC_ID_NONE;
    switch (f.wBitsPerSample) {
      case 8: return AV_CODEC_ID_PCM_U8;
      case 16: return AV_CODEC_ID_PCM_S16LE;
      case 24: return AV_CODEC_ID_PCM_S24LE;
      case 32: return AV_CODEC_ID_PCM_S32LE;
      default: return AV_CODEC_ID_NONE;
    }
  }
  const AVCodecTag* tables[] = {avformat_get_riff_audio_tags(), nullptr};
  const AVCodecID id = av_codec_get_id(tables, tag);
  // The table names one codec per tag; the sample width picks the variant,
  // as the WAVE demuxer does.
  if (id == AV_CODEC_ID_PCM_F32LE && f.wBitsPerSample == 64) return AV_CODEC_ID_PCM_F64LE;
  if (id == AV_CODEC_ID_PCM_F32LE && f.wBitsPerSample != 32) return AV_CODEC_ID_NONE;
  return id;
}

bool PlausibleSource(const WAVEFORMATEX& f) {
  return f.nBlockAlign > 0 && f.nChannels >= 1 && f.nChannels <= 8 && f.nSamplesPerSec >= 1000 && f.nSamplesPerSec <= 384000;
}

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

// Opens a decoder set up as the WAVE demuxer would set it up for this header.
CodecContext OpenDecoder(const WAVEFORMATEX& f) {
  QuietLibraries();
  if (!PlausibleSource(f)) return nullptr;
  const AVCodecID id = TagToCodec(f);
  if (id == AV_CODEC_ID_NONE) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return nullptr;
  CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_rate = int(f.nSamplesPerSec);
  av_channel_layout_default(&ctx->ch_layout, f.nChannels);
  ctx->block_align = f.nBlockAlign;
  ctx->bit_rate = int64_t(f.nAvgBytesPerSec) * 8;
  ctx->bits_per_coded_sample = f.wBitsPerSample;
  ctx->request_sample_fmt = AV_SAMPLE_FMT_S16;
  if (f.cbSize > 0) {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(f.cbSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata == nullptr) return nullptr;
    std::memcpy(ctx->extradata, reinterpret_cast<const uint8_t*>(&f) + sizeof(WAVEFORMATEX), f.cbSize);
    ctx->extradata_size = f.cbSize;
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

class CodecStream final : public DriverStream {
 public:
  CodecStream(const WAVEFORMATEX& src, CodecContext ctx) : m_src(src), m_ctx(std::move(ctx)) {
    MakePCMFormat(m_dst, 16, src.nChannels, src.nSamplesPerSec);
    m_parser = av_parser_init(m_ctx->codec_id);
    // Codecs with natural blocks get one block per packet; byte-stream codecs
    // (µ-law, A-law, ...) get whole sample frames in larger packets.
    const uint32_t ba = std::max<uint32_t>(src.nBlockAlign, 1);
    m_packetBytes = ba >= 256 ? ba : ba * std::max<uint32_t>(1, kStreamPacketBytes / ba);
    m_packetData.assign(size_t(m_packetBytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
  }
  ~CodecStream() override {
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_inLayout);
    if (m_parser) av_parser_close(m_parser);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
  }
  bool Ready() const { return m_packet != nullptr && m_frame != nullptr; }

  uint32_t DestSizeFor(uint32_t srcBytes) const override {
    const uint64_t outBps = uint64_t(m_dst.nAvgBytesPerSec);
    uint64_t est =
        m_src.nAvgBytesPerSec > 0 ? uint64_t(srcBytes) * outBps / m_src.nAvgBytesPerSec : uint64_t(srcBytes) * 16;
    est = std::min<uint64_t>(est, uint64_t(srcBytes) * 64);
    // Half again for variable bit rates, plus one large frame.
    const uint64_t bytes = est + est / 2 + kFrameSlackSamples * m_dst.nBlockAlign;
    const uint64_t aligned = bytes - bytes % m_dst.nBlockAlign;
    return uint32_t(std::min<uint64_t>(aligned, 0x7FFFFFF0u - 0x7FFFFFF0u % m_dst.nBlockAlign));
  }
  uint32_t SourceSizeFor(uint32_t dstBytes) const override {
    if (m_src.nAvgBytesPerSec == 0) return dstBytes / 16;
    return uint32_t(
        std::min<uint64_t>(uint64_t(dstBytes) * m_src.nAvgBytesPerSec / m_dst.nAvgBytesPerSec, 0x7FFFFFF0u));
  }

  MMRESULT Convert(const uint8_t* src, uint32_t srcLength, uint32_t& srcUsed, uint8_t* dst, uint32_t dstLength,
                   uint32_t& dstUsed, uint32_t flags) override {
    srcUsed = 0;
    dstUsed = 0;
    if ((flags & ACM_STREAMCONVERTF_START) || (m_drained && srcLength > 0)) Reset();
    m_out = dst;
    m_outCap = dstLength / m_dst.nBlockAlign;
    m_outMade = 0;
    Deliver(nullptr);  // what an earlier call could not place

    const bool end = (flags & ACM_STREAMCONVERTF_END) != 0;
    const uint32_t ba = std::max<uint32_t>(m_src.nBlockAlign, 1);
    uint32_t pos = 0;
    if (m_parser) {
      // The parser keeps partial frames itself: every byte is used. It reads
      // ahead of its input, so it gets a zero-padded copy, never the caller's
      // buffer.
      while (pos < srcLength) {
        const uint32_t n = std::min(m_packetBytes, srcLength - pos);
        std::memcpy(m_packetData.data(), src + pos, n);
        std::memset(m_packetData.data() + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        for (uint32_t off = 0; off < n;) {
          uint8_t* data = nullptr;
          int size = 0;
          const int used = av_parser_parse2(m_parser, m_ctx.get(), &data, &size, m_packetData.data() + off,
                                            int(n - off), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
          if (used < 0) break;
          off += uint32_t(used);
          if (size > 0) Decode(data, size);
          if (used == 0 && size == 0) break;
        }
        pos += n;
      }
    } else {
      const uint32_t whole = srcLength - srcLength % ba;
      const uint32_t usable = end ? srcLength : whole;
      while (pos < usable) {
        const uint32_t n = std::min(m_packetBytes, usable - pos);
        std::memcpy(m_packetData.data(), src + pos, n);
        std::memset(m_packetData.data() + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        Decode(m_packetData.data(), int(n));
        pos += n;
      }
    }
    srcUsed = pos;
    if (end) {
      if (!m_drained) {
        // A parser may hold several frames (FLAC's looks ahead for the next
        // header): each empty call gives out one, until none is left.
        for (int frames = 0; m_parser && frames < kMaxParserFlushFrames; ++frames) {
          uint8_t* data = nullptr;
          int size = 0;
          av_parser_parse2(m_parser, m_ctx.get(), &data, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
          if (size <= 0) break;
          Decode(data, size);
        }
        avcodec_send_packet(m_ctx.get(), nullptr);
        ReceiveFrames();
        m_drained = true;
      }
      if (m_swr && m_outMade < m_outCap) {
        uint8_t* out[1] = {m_out + size_t(m_outMade) * m_dst.nBlockAlign};
        const int k = swr_convert(m_swr, out, int(m_outCap - m_outMade), nullptr, 0);
        if (k > 0) m_outMade += uint32_t(k);
      }
    }
    dstUsed = m_outMade * m_dst.nBlockAlign;
    return MMSYSERR_NOERROR;
  }

  void Reset() override {
    avcodec_flush_buffers(m_ctx.get());
    if (m_parser) {
      av_parser_close(m_parser);
      m_parser = av_parser_init(m_ctx->codec_id);
    }
    swr_free(&m_swr);
    m_drained = false;
  }

 private:
  void Decode(const uint8_t* data, int size) {
    m_packet->data = const_cast<uint8_t*>(data);
    m_packet->size = size;
    // A rejected packet is skipped; the decoder resynchronises on the next.
    if (avcodec_send_packet(m_ctx.get(), m_packet) == AVERROR(EAGAIN)) {
      ReceiveFrames();
      avcodec_send_packet(m_ctx.get(), m_packet);
    }
    m_packet->data = nullptr;
    m_packet->size = 0;
    ReceiveFrames();
  }

  void ReceiveFrames() {
    while (avcodec_receive_frame(m_ctx.get(), m_frame) >= 0) {
      Deliver(m_frame);
      av_frame_unref(m_frame);
    }
  }

  // Converts a decoded frame (or, with null, only what the converter holds)
  // into the caller's buffer; the surplus waits in the converter.
  void Deliver(const AVFrame* frame) {
    if (frame != nullptr && !Configure(*frame)) return;
    if (m_swr == nullptr) return;
    uint8_t* out[1] = {m_out + size_t(m_outMade) * m_dst.nBlockAlign};
    static const uint8_t kNothing = 0;
    const uint8_t* none[1] = {&kNothing};
    const int k = frame ? swr_convert(m_swr, out, int(m_outCap - m_outMade),
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples)
                        : swr_convert(m_swr, out, int(m_outCap - m_outMade), none, 0);
    if (k > 0) m_outMade += uint32_t(k);
  }

  bool Configure(const AVFrame& frame) {
    if (frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0) return false;
    if (m_swr && frame.format == m_inFormat && frame.sample_rate == m_inRate &&
        av_channel_layout_compare(&frame.ch_layout, &m_inLayout) == 0)
      return true;
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_inLayout);
    if (av_channel_layout_copy(&m_inLayout, &frame.ch_layout) < 0) return false;
    m_inFormat = frame.format;
    m_inRate = frame.sample_rate;
    AVChannelLayout outLayout{};
    if (frame.ch_layout.nb_channels == m_dst.nChannels) {
      av_channel_layout_copy(&outLayout, &frame.ch_layout);
    } else {
      av_channel_layout_default(&outLayout, m_dst.nChannels);
    }
    const int rc = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_S16, int(m_dst.nSamplesPerSec), &m_inLayout,
                                       AVSampleFormat(m_inFormat), m_inRate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0 || swr_init(m_swr) < 0) {
      swr_free(&m_swr);
      return false;
    }
    return true;
  }

  WAVEFORMATEX m_src{};
  WAVEFORMATEX m_dst{};
  CodecContext m_ctx;
  AVCodecParserContext* m_parser = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  std::vector<uint8_t> m_packetData;
  uint32_t m_packetBytes = 0;
  SwrContext* m_swr = nullptr;
  AVChannelLayout m_inLayout{};
  int m_inFormat = -1;
  int m_inRate = 0;
  bool m_drained = false;
  uint8_t* m_out = nullptr;
  uint32_t m_outCap = 0;
  uint32_t m_outMade = 0;
};

}  // namespace

MMRESULT CodecDriverSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags) {
  if (!OpenDecoder(Src)) return ACMERR_NOTPOSSIBLE;
  if ((Flags & ACM_FORMATSUGGESTF_WFORMATTAG) && Dst.wFormatTag != WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
  if ((Flags & ACM_FORMATSUGGESTF_NCHANNELS) && Dst.nChannels != Src.nChannels) return ACMERR_NOTPOSSIBLE;
  if ((Flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && Dst.nSamplesPerSec != Src.nSamplesPerSec)
    return ACMERR_NOTPOSSIBLE;
  if ((Flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && Dst.wBitsPerSample != 16) return ACMERR_NOTPOSSIBLE;
  MakePCMFormat(Dst, 16, Src.nChannels, Src.nSamplesPerSec);
  return MMSYSERR_NOERROR;
}

MMRESULT CodecDriverOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool /*RealTime*/, bool Query,
                         std::unique_ptr<DriverStream>& Stream) {
  WAVEFORMATEX want{};
  MakePCMFormat(want, 16, Src.nChannels, Src.nSamplesPerSec);
  if (Dst.wFormatTag != WAVE_FORMAT_PCM || Dst.wBitsPerSample != 16 || Dst.nChannels != Src.nChannels ||
      Dst.nSamplesPerSec != Src.nSamplesPerSec || Dst.nBlockAlign != want.nBlockAlign)
    return ACMERR_NOTPOSSIBLE;
  CodecContext ctx = OpenDecoder(Src);
  if (!ctx) return ACMERR_NOTPOSSIBLE;
  if (Query) return MMSYSERR_NOERROR;
  auto s = std::make_unique<CodecStream>(Src, std::move(ctx));
  if (!s->Ready()) return MMSYSERR_NOMEM;
  Stream = std::move(s);
  return MMSYSERR_NOERROR;
}

}  // namespace cuewell::acm

// The module's entry points, looked up by name (Acm.cpp).
extern "C" __attribute__((visibility("default"))) MMRESULT CuewellCodecDriverSuggest(const WAVEFORMATEX* Src,
                                                                                    WAVEFORMATEX* Dst,
                                                                                    uint32_t Flags) {
  return cuewell::acm::CodecDriverSuggest(*Src, *Dst, Flags);
}

extern "C" __attribute__((visibility("default"))) MMRESULT CuewellCodecDriverOpen(
    const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst, int RealTime, int Query, cuewell::acm::DriverStream** Stream) {
  std::unique_ptr<cuewell::acm::DriverStream> stream;
  const MMRESULT rc = cuewell::acm::CodecDriverOpen(*Src, *Dst, RealTime != 0, Query != 0, stream);
  *Stream = stream.release();
  return rc;
}
