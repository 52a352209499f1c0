// The FFmpeg file decoder module (libcuewell_avfile.so): libavformat finds
// the file's best audio stream, libavcodec decodes it, libswresample makes
// interleaved 16-bit PCM of it. See engine/sources/AVDecoder.h.
//
// Positions are counted in samples of the decoded stream from its first
// decoded sample (after the encoder's delay is cut). Every frame's time stamp
// says where it belongs, so a seek (to a key frame at or before the target,
// less the codec's pre-roll) is followed by dropping samples up to the target:
// the result is the uninterrupted decode's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources/AVDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
}

namespace cuewell::av {

namespace {

constexpr int kIOBufferBytes = 64 * 1024;
constexpr uint32_t kMaxOutputRate = 96000;
// Packets in a row the decoder refuses before the rest of the file counts
// as lost (a hostile file must not keep the fill thread decoding noise).
constexpr int kMaxRefusedPackets = 4096;
// Reads in a row a demuxer may ask to repeat (it never should for a file).
constexpr int kMaxAgain = 64;

void QuietLibraries() {
  static std::once_flag once;
  // Damaged files are expected; the decoders' complaints are not the user's.
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

std::string AvText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

class FileDecoder final : public Decoder {
 public:
  ~FileDecoder() override {
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_codec);
    CloseInput();
    if (m_fd >= 0) ::close(m_fd);
  }

  // Any thread that owns the decoder. An empty return is success.
  std::string Open(const char* path) {
    QuietLibraries();
    m_fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    m_fileSize = st.st_size;
    m_path = path;
    std::string why = OpenInput(path);
    if (!why.empty()) return why;
    // A length the container only estimates (raw AAC, a Matroska file) is
    // counted over the packets, then the file is opened afresh.
    int64_t counted = AV_NOPTS_VALUE;
    if (!ExactDuration()) {
      counted = CountPackets();
      if (m_abort) return "the read was aborted";
      CloseInput();
      if (!(why = OpenInput(path)).empty()) return why;
    }
    const AVCodec* codec = avcodec_find_decoder(m_stream->codecpar->codec_id);
    if (!codec) return "no decoder for its audio";
    m_codec = avcodec_alloc_context3(codec);
    if (!m_codec) return "out of memory";
    int rc = avcodec_parameters_to_context(m_codec, m_stream->codecpar);
    if (rc < 0) return AvText(rc);
    m_codec->pkt_timebase = m_stream->time_base;
    m_codec->thread_count = 1;
    if ((rc = avcodec_open2(m_codec, codec, nullptr)) < 0) return "its decoder refuses it (" + AvText(rc) + ")";
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_packet || !m_frame) return "out of memory";
    // The first frame fixes the real format (HE-AAC doubles the header's
    // rate) and the origin of the time line.
    if (!NextFrame() || m_frame->nb_samples <= 0) return m_error.empty() ? "no audio in it" : m_error;
    m_inRate = m_frame->sample_rate;
    if (m_inRate <= 0 || m_frame->ch_layout.nb_channels <= 0) return "no audio in it";
    m_info.SampleRate = uint32_t(m_inRate);
    while (m_info.SampleRate > kMaxOutputRate) m_info.SampleRate /= 2;
    m_info.Channels = m_frame->ch_layout.nb_channels == 1 ? 1 : 2;
    std::snprintf(m_info.Codec, sizeof m_info.Codec, "%s", codec->name);
    m_info.BitRate =
        int32_t(std::clamp<int64_t>(m_codec->bit_rate > 0 ? m_codec->bit_rate : m_format->bit_rate, 0, INT32_MAX));
    const int frameSize = m_codec->frame_size > 0 ? m_codec->frame_size : m_frame->nb_samples;
    m_info.FrameSamples = int32_t(int64_t(frameSize) * m_info.SampleRate / m_inRate);
    m_origin = FrameStart(*m_frame);
    if (m_origin == AV_NOPTS_VALUE) m_origin = 0;
    m_next = AV_NOPTS_VALUE;
    Place(*m_frame);
    m_haveFrame = true;
    int64_t total = 0;
    if (counted != AV_NOPTS_VALUE) {
      total = av_rescale_q(counted, m_stream->time_base, AVRational{1, m_inRate});
    } else {
      const int64_t start = m_stream->start_time != AV_NOPTS_VALUE ? m_stream->start_time : 0;
      total = av_rescale_q(start + m_stream->duration, m_stream->time_base, AVRational{1, m_inRate}) - m_origin;
      // Ogg counts Opus's pre-skip into the stream's duration; the decoder
      // cuts it from the first packet.
      if (m_codec->codec_id == AV_CODEC_ID_OPUS && m_stream->codecpar->initial_padding > 0 &&
          std::strcmp(m_format->iformat->name, "ogg") == 0)
        total -= av_rescale(m_stream->codecpar->initial_padding, m_inRate, 48000);
    }
    if (total <= 0) return "no audio in it";
    m_info.Frames = OutputSamples(total);
    return {};
  }

  const StreamInfo& Info() const override { return m_info; }
  int64_t Position() const override { return m_position; }
  const char* ErrorText() const override { return m_error.c_str(); }
  void Abort() override { m_abort = true; }

  int64_t Read(int16_t* out, int64_t frames) override {
    if (m_abort) return Fail("the read was aborted");
    frames = std::min(frames, m_info.Frames - m_position);
    int64_t made = 0;
    while (made < frames) {
      if (m_held > 0) {
        const int64_t n = std::min<int64_t>(m_held, frames - made);
        std::memcpy(out + made * m_info.Channels, m_pending.data() + m_heldAt * m_info.Channels,
                    size_t(n) * m_info.Channels * sizeof(int16_t));
        m_held -= int32_t(n);
        m_heldAt += int32_t(n);
        made += n;
        continue;
      }
      if (!Refill()) {
        if (m_abort) return Fail("the read was aborted");
        if (!m_error.empty() && m_ended == false) return -1;
        // The stream ended early: the rest of the promised length is silence.
        std::memset(out + made * m_info.Channels, 0, size_t(frames - made) * m_info.Channels * sizeof(int16_t));
        made = frames;
      }
    }
    m_position += made;
    return made;
  }

  bool Seek(int64_t frame) override {
    frame = std::clamp<int64_t>(frame, 0, m_info.Frames);
    m_abort = false;
    m_error.clear();
    if (frame == m_position && !m_lostPlace) return true;
    // Seek in the input's samples: the output rate divides the input's.
    const int64_t target = frame * (m_inRate / int64_t(m_info.SampleRate));
    int64_t preroll = m_codec->seek_preroll > 0 ? m_codec->seek_preroll : 0;
    if (std::strcmp(m_codec->codec->name, "opus") == 0) preroll = std::max<int64_t>(preroll, 3840);
    // Two frames more: a transform codec's first frame after a seek lacks
    // the overlap of the one before (AAC, Vorbis). In Ogg, a second more: the
    // stamps of the last page are counted back from its end, early by what
    // the end cuts, so a seek must land on a page before it (pages hold at
    // most a second).
    int64_t from = target - preroll - 2 * int64_t(m_codec->frame_size > 0 ? m_codec->frame_size : 4096);
    if (std::strcmp(m_format->iformat->name, "ogg") == 0) from -= m_inRate + m_inRate / 2;
    // Near the start the file is opened afresh: the first packets' cuts
    // (AAC priming, Opus pre-skip) are made only for packets read first.
    if (!(from > 0 ? SeekInput(from) : Rewind()) || !SkipTo(target)) {
      // Landed behind the target (a container without an index): from the
      // start, decoding forward.
      if (!Rewind() || !SkipTo(target)) {
        m_lostPlace = true;
        if (m_error.empty()) m_error = "the file cannot be positioned";
        return false;
      }
    }
    m_lostPlace = false;
    m_position = frame;
    return true;
  }

 private:
  static int ReadIO(void* self, uint8_t* buf, int size) {
    auto* d = static_cast<FileDecoder*>(self);
    if (d->m_abort) return AVERROR_EXIT;
    const ssize_t n = ::pread(d->m_fd, buf, size_t(size), d->m_offset);
    if (n < 0) {
      d->m_ioError = errno;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR_EOF;
    d->m_offset += n;
    return int(n);
  }

  static int64_t SeekIO(void* self, int64_t offset, int whence) {
    auto* d = static_cast<FileDecoder*>(self);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return d->m_fileSize;
      case SEEK_SET: break;
      case SEEK_CUR:
        offset += d->m_offset;
        break;
      case SEEK_END:
        offset += d->m_fileSize;
        break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    d->m_offset = offset;
    return offset;
  }

  static int Interrupted(void* self) { return static_cast<FileDecoder*>(self)->m_abort ? 1 : 0; }

  int64_t Fail(const char* why) {
    m_error = why;
    return -1;
  }

  bool Announced() const {
    if (m_format->nb_streams == 0) return false;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
      const AVCodecParameters* p = m_format->streams[i]->codecpar;
      if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0 ||
                                                  p->codec_id == AV_CODEC_ID_NONE))
        return false;
    }
    return true;
  }

  // A frame's first sample on the input's time line (samples since the
  // stream's time 0), or AV_NOPTS_VALUE.
  int64_t FrameStart(const AVFrame& f) const {
    const int64_t ts = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, m_stream->time_base, AVRational{1, m_inRate > 0 ? m_inRate : f.sample_rate});
  }

  int64_t OutputSamples(int64_t input) const { return input / (m_inRate / int64_t(m_info.SampleRate)); }

  std::string OpenInput(const char* path) {
    m_offset = 0;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferBytes));
    if (!buffer) return "out of memory";
    m_io = avio_alloc_context(buffer, kIOBufferBytes, 0, this, &FileDecoder::ReadIO, nullptr, &FileDecoder::SeekIO);
    if (!m_io) {
      av_free(buffer);
      return "out of memory";
    }
    m_format = avformat_alloc_context();
    if (!m_format) return "out of memory";
    m_format->pb = m_io;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_format->interrupt_callback.callback = &FileDecoder::Interrupted;
    m_format->interrupt_callback.opaque = this;
    int rc = avformat_open_input(&m_format, path, nullptr, nullptr);
    if (rc < 0) {
      m_format = nullptr;  // freed by avformat_open_input
      if (rc == AVERROR_EOF) return "it ends before its first sound (cut short?)";
      return rc == AVERROR_INVALIDDATA ? "unknown or damaged format" : AvText(rc);
    }
    // Containers that announce their streams fully need no look into the
    // data (FLAC, Ogg, MP4, AIFF): that look decodes frames and costs time.
    if (!Announced() && (rc = avformat_find_stream_info(m_format, nullptr)) < 0) return AvText(rc);
    m_index = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_index < 0) return "no audio stream";
    for (unsigned i = 0; i < m_format->nb_streams; ++i)
      if (int(i) != m_index) m_format->streams[i]->discard = AVDISCARD_ALL;
    m_stream = m_format->streams[m_index];
    return {};
  }

  void CloseInput() {
    if (m_format) avformat_close_input(&m_format);
    if (m_io) {
      av_freep(&m_io->buffer);
      avio_context_free(&m_io);
    }
    m_stream = nullptr;
  }

  // The container states the stream's length exactly (not from its bit rate).
  bool ExactDuration() const {
    if (m_stream->duration == AV_NOPTS_VALUE || m_stream->duration <= 0) return false;
    if (m_format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
    return true;
  }

  // One pass over the packets (no decoding): their durations, less what
  // they say is to be cut, in the stream's time base. A container whose
  // packets carry no durations gives its own stated length.
  int64_t CountPackets() {
    AVPacket* p = av_packet_alloc();
    if (!p) return AV_NOPTS_VALUE;
    const AVRational tb = m_stream->time_base;
    const int rate = std::max(m_stream->codecpar->sample_rate, 1);
    int64_t sum = 0;
    bool blind = false;
    int rc = 0;
    int again = 0;
    while (!m_abort && ((rc = av_read_frame(m_format, p)) >= 0 || (rc == AVERROR(EAGAIN) && ++again < kMaxAgain))) {
      if (rc < 0) continue;
      again = 0;
      if (p->stream_index == m_index) {
        int64_t d = p->duration;
        if (d <= 0) {
          blind = true;
        } else if (size_t n = 0; const uint8_t* s = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &n)) {
          if (n >= 8) d -= av_rescale_q(int64_t(AV_RL32(s)) + int64_t(AV_RL32(s + 4)), AVRational{1, rate}, tb);
        }
        sum += std::max<int64_t>(d, 0);
      }
      av_packet_unref(p);
    }
    av_packet_free(&p);
    if (blind && m_format->duration > 0) return av_rescale_q(m_format->duration, AV_TIME_BASE_Q, tb);
    return sum;
  }

  // Opens the file afresh at its start and resets the decoder.
  bool Rewind() {
    CloseInput();
    const std::string why = OpenInput(m_path.c_str());
    if (!why.empty()) {
      m_error = "the file cannot be opened again (" + why + ")";
      return false;
    }
    AfterSeek();
    return true;
  }

  void AfterSeek() {
    avcodec_flush_buffers(m_codec);
    ResetConverter();
    m_held = m_heldAt = 0;
    m_haveFrame = false;
    m_ended = m_flushed = false;
    m_next = AV_NOPTS_VALUE;
  }

  // Positions the demuxer at or before input sample from and resets the
  // decoder; the next frames are dropped up to SkipTo's target.
  bool SeekInput(int64_t from) {
    const int64_t ts = av_rescale_q(from + m_origin, AVRational{1, m_inRate}, m_stream->time_base);
    const int rc = av_seek_frame(m_format, m_index, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
      m_error = "the file cannot be positioned (" + AvText(rc) + ")";
      return false;
    }
    AfterSeek();
    return true;
  }

  // Decodes and drops frames until the one holding input sample target; it
  // is kept (from target on) for the next Refill. False when the first frame
  // found starts behind the target.
  bool SkipTo(int64_t target) {
    for (;;) {
      if (!m_haveFrame && !NextFrame()) {
        // The end before the target: nothing more follows.
        if (!m_error.empty()) return false;
        m_skip = 0;
        return true;
      }
      m_haveFrame = true;
      const int64_t at = Place(*m_frame);
      if (at > target) return false;
      if (at + m_frame->nb_samples > target) {
        m_skip = int32_t(target - at);
        return true;
      }
      av_frame_unref(m_frame);
      m_haveFrame = false;
    }
  }

  // The frame's place relative to the origin. Only the first frame after
  // an open or a seek is placed by its stamp; the others follow it, as they
  // are delivered (an Ogg page's stamps are counted back from its end, so
  // those of the last page are early by what its end cuts).
  int64_t Place(const AVFrame& f) {
    int64_t at = m_next;
    if (at == AV_NOPTS_VALUE) {
      const int64_t start = FrameStart(f);
      at = start != AV_NOPTS_VALUE ? start - m_origin : 0;
    }
    m_next = at + f.nb_samples;
    return at;
  }

  // The next decoded frame into m_frame. False at the end (m_ended) or on an
  // error (m_error).
  bool NextFrame() {
    int refused = 0;
    int again = 0;
    for (;;) {
      if (m_abort) {
        m_error = "the read was aborted";
        return false;
      }
      int rc = avcodec_receive_frame(m_codec, m_frame);
      if (rc >= 0) {
        if (m_frame->nb_samples > 0 && m_frame->sample_rate > 0) return true;
        av_frame_unref(m_frame);
        continue;
      }
      if (rc == AVERROR_EOF) {
        m_ended = true;
        return false;
      }
      if (rc != AVERROR(EAGAIN)) {
        // A decoder that gave up: what follows counts as lost.
        m_ended = true;
        return false;
      }
      if (m_flushed) {
        m_ended = true;
        return false;
      }
      rc = av_read_frame(m_format, m_packet);
      if (rc == AVERROR(EAGAIN) && ++again < kMaxAgain) continue;
      again = 0;
      if (rc < 0) {
        if (m_abort) continue;
        if (m_ioError != 0) {
          // The file itself could not be read (a share gone): an error. What
          // the demuxer cannot make sense of ends the stream instead.
          m_error = std::string("the file cannot be read (") + std::strerror(m_ioError) + ")";
          m_ioError = 0;
          return false;
        }
        avcodec_send_packet(m_codec, nullptr);
        m_flushed = true;
        continue;
      }
      if (m_packet->stream_index != m_index) {
        av_packet_unref(m_packet);
        continue;
      }
      rc = avcodec_send_packet(m_codec, m_packet);
      av_packet_unref(m_packet);
      if (rc < 0 && rc != AVERROR(EAGAIN) && ++refused > kMaxRefusedPackets) {
        m_ended = true;
        return false;
      }
      if (rc >= 0) refused = 0;
    }
  }

  void ResetConverter() { swr_free(&m_swr); }

  bool Configure(const AVFrame& f) {
    if (m_swr && f.format == m_swrFormat && av_channel_layout_compare(&f.ch_layout, &m_swrLayout) == 0 &&
        f.sample_rate == m_swrRate)
      return true;
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_swrLayout);
    if (av_channel_layout_copy(&m_swrLayout, &f.ch_layout) < 0) return false;
    m_swrFormat = f.format;
    m_swrRate = f.sample_rate;
    AVChannelLayout out{};
    av_channel_layout_default(&out, m_info.Channels);
    const int rc = swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_S16, int(m_info.SampleRate), &m_swrLayout,
                                       AVSampleFormat(f.format), f.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (rc < 0 || swr_init(m_swr) < 0) {
      swr_free(&m_swr);
      return false;
    }
    return true;
  }

  // Converts the next frame (from m_skip on) into m_pending. False at the end.
  bool Refill() {
    for (;;) {
      if (!m_haveFrame) {
        if (m_ended || !NextFrame()) {
          // What the converter still holds (a rate change's filter tail).
          if (m_swr && !m_drained) {
            m_drained = true;
            const int k = Convert(nullptr, 0);
            if (k > 0) return true;
          }
          return false;
        }
        Place(*m_frame);
        m_skip = 0;
      }
      m_haveFrame = false;
      m_drained = false;
      const int count = m_frame->nb_samples - m_skip;
      if (count <= 0 || !Configure(*m_frame)) {
        av_frame_unref(m_frame);
        continue;
      }
      const int bytes = av_get_bytes_per_sample(AVSampleFormat(m_frame->format));
      const int channels = m_frame->ch_layout.nb_channels;
      const bool planar = av_sample_fmt_is_planar(AVSampleFormat(m_frame->format));
      const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
      const int nplanes = planar ? std::min(channels, AV_NUM_DATA_POINTERS) : 1;
      for (int c = 0; c < nplanes; ++c)
        planes[c] = m_frame->extended_data[c] + size_t(m_skip) * bytes * (planar ? 1 : channels);
      if (planar && channels > AV_NUM_DATA_POINTERS) {
        // Layouts wider than the fixed table are rare enough to take whole.
        m_skip = 0;
      }
      const int k = planar && channels > AV_NUM_DATA_POINTERS ? Convert(m_frame->extended_data, m_frame->nb_samples)
                                                              : Convert(const_cast<uint8_t**>(planes), count);
      m_skip = 0;
      av_frame_unref(m_frame);
      if (k > 0) return true;
    }
  }

  int Convert(uint8_t** in, int count) {
    const int room = swr_get_out_samples(m_swr, count);
    if (room <= 0) return 0;
    if (m_pending.size() < size_t(room) * m_info.Channels) m_pending.resize(size_t(room) * m_info.Channels);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(m_pending.data())};
    const int k = swr_convert(m_swr, out, room, const_cast<const uint8_t**>(in), count);
    m_held = std::max(k, 0);
    m_heldAt = 0;
    return k;
  }

  std::string m_path;
  int m_fd = -1;
  int m_ioError = 0;  // errno of the last failed read
  int64_t m_fileSize = 0;
  int64_t m_offset = 0;
  AVIOContext* m_io = nullptr;
  AVFormatContext* m_format = nullptr;
  AVStream* m_stream = nullptr;
  int m_index = -1;
  AVCodecContext* m_codec = nullptr;
  AVPacket* m_packet = nullptr;
  AVFrame* m_frame = nullptr;
  SwrContext* m_swr = nullptr;
  AVChannelLayout m_swrLayout{};
  int m_swrFormat = -1;
  int m_swrRate = 0;
  int m_inRate = 0;
  StreamInfo m_info;
  int64_t m_origin = 0;             // the first decoded sample's stamp
  int64_t m_next = AV_NOPTS_VALUE;  // where a frame without a stamp starts
  int64_t m_position = 0;           // output frames delivered
  bool m_haveFrame = false;         // m_frame holds a decoded frame not yet converted
  int32_t m_skip = 0;               // its samples to drop (a seek's target inside it)
  bool m_ended = false;
  bool m_flushed = false;
  bool m_drained = false;
  bool m_lostPlace = false;
  std::vector<int16_t> m_pending;
  int32_t m_held = 0;
  int32_t m_heldAt = 0;
  std::atomic<bool> m_abort{false};
  std::string m_error;
};

}  // namespace

}  // namespace cuewell::av

extern "C" __attribute__((visibility("default"))) cuewell::av::Decoder* CuewellAVOpen(const char* path, char* error,
                                                                                     size_t errorSize) {
  auto decoder = std::make_unique<cuewell::av::FileDecoder>();
  std::string why;
  try {
    why = decoder->Open(path);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (why.empty()) return decoder.release();
  if (error && errorSize > 0) std::snprintf(error, errorSize, "%s", why.c_str());
  return nullptr;
}
