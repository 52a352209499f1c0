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
    swr_free(&swr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    CloseInput();
    if (fd_ >= 0) ::close(fd_);
  }

  // Any thread that owns the decoder. An empty return is success.
  std::string Open(const char* path) {
    QuietLibraries();
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    fileSize_ = st.st_size;
    path_ = path;
    std::string why = OpenInput(path);
    if (!why.empty()) return why;
    // A length the container only estimates (raw AAC, a Matroska file) is
    // counted over the packets, then the file is opened afresh.
    int64_t counted = AV_NOPTS_VALUE;
    if (!ExactDuration()) {
      counted = CountPackets();
      if (abort_) return "the read was aborted";
      CloseInput();
      if (!(why = OpenInput(path)).empty()) return why;
    }
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) return "no decoder for its audio";
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) return "out of memory";
    int rc = avcodec_parameters_to_context(codec_, stream_->codecpar);
    if (rc < 0) return AvText(rc);
    codec_->pkt_timebase = stream_->time_base;
    codec_->thread_count = 1;
    if ((rc = avcodec_open2(codec_, codec, nullptr)) < 0) return "its decoder refuses it (" + AvText(rc) + ")";
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return "out of memory";
    // The first frame fixes the real format (HE-AAC doubles the header's
    // rate) and the origin of the time line.
    if (!NextFrame() || frame_->nb_samples <= 0) return error_.empty() ? "no audio in it" : error_;
    inRate_ = frame_->sample_rate;
    if (inRate_ <= 0 || frame_->ch_layout.nb_channels <= 0) return "no audio in it";
    info_.SampleRate = uint32_t(inRate_);
    while (info_.SampleRate > kMaxOutputRate) info_.SampleRate /= 2;
    info_.Channels = frame_->ch_layout.nb_channels == 1 ? 1 : 2;
    std::snprintf(info_.Codec, sizeof info_.Codec, "%s", codec->name);
    info_.BitRate = int32_t(std::clamp<int64_t>(codec_->bit_rate > 0 ? codec_->bit_rate : format_->bit_rate, 0, INT32_MAX));
    const int frameSize = codec_->frame_size > 0 ? codec_->frame_size : frame_->nb_samples;
    info_.FrameSamples = int32_t(int64_t(frameSize) * info_.SampleRate / inRate_);
    origin_ = FrameStart(*frame_);
    if (origin_ == AV_NOPTS_VALUE) origin_ = 0;
    next_ = AV_NOPTS_VALUE;
    Place(*frame_);
    haveFrame_ = true;
    int64_t total = 0;
    if (counted != AV_NOPTS_VALUE) {
      total = av_rescale_q(counted, stream_->time_base, AVRational{1, inRate_});
    } else {
      const int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
      total = av_rescale_q(start + stream_->duration, stream_->time_base, AVRational{1, inRate_}) - origin_;
      // Ogg counts Opus's pre-skip into the stream's duration; the decoder
      // cuts it from the first packet.
      if (codec_->codec_id == AV_CODEC_ID_OPUS && stream_->codecpar->initial_padding > 0 &&
          std::strcmp(format_->iformat->name, "ogg") == 0)
        total -= av_rescale(stream_->codecpar->initial_padding, inRate_, 48000);
    }
    if (total <= 0) return "no audio in it";
    info_.Frames = OutputSamples(total);
    return {};
  }

  const StreamInfo& Info() const override { return info_; }
  int64_t Position() const override { return position_; }
  const char* ErrorText() const override { return error_.c_str(); }
  void Abort() override { abort_ = true; }

  int64_t Read(int16_t* out, int64_t frames) override {
    if (abort_) return Fail("the read was aborted");
    frames = std::min(frames, info_.Frames - position_);
    int64_t made = 0;
    while (made < frames) {
      if (held_ > 0) {
        const int64_t n = std::min<int64_t>(held_, frames - made);
        std::memcpy(out + made * info_.Channels, pending_.data() + heldAt_ * info_.Channels,
                    size_t(n) * info_.Channels * sizeof(int16_t));
        held_ -= int32_t(n);
        heldAt_ += int32_t(n);
        made += n;
        continue;
      }
      if (!Refill()) {
        if (abort_) return Fail("the read was aborted");
        if (!error_.empty() && ended_ == false) return -1;
        // The stream ended early: the rest of the promised length is silence.
        std::memset(out + made * info_.Channels, 0, size_t(frames - made) * info_.Channels * sizeof(int16_t));
        made = frames;
      }
    }
    position_ += made;
    return made;
  }

  bool Seek(int64_t frame) override {
    frame = std::clamp<int64_t>(frame, 0, info_.Frames);
    abort_ = false;
    error_.clear();
    if (frame == position_ && !lostPlace_) return true;
    // Seek in the input's samples: the output rate divides the input's.
    const int64_t target = frame * (inRate_ / int64_t(info_.SampleRate));
    int64_t preroll = codec_->seek_preroll > 0 ? codec_->seek_preroll : 0;
    if (std::strcmp(codec_->codec->name, "opus") == 0) preroll = std::max<int64_t>(preroll, 3840);
    // Two frames more: a transform codec's first frame after a seek lacks
    // the overlap of the one before (AAC, Vorbis). In Ogg, a second more: the
    // stamps of the last page are counted back from its end, early by what
    // the end cuts, so a seek must land on a page before it (pages hold at
    // most a second).
    int64_t from = target - preroll - 2 * int64_t(codec_->frame_size > 0 ? codec_->frame_size : 4096);
    if (std::strcmp(format_->iformat->name, "ogg") == 0) from -= inRate_ + inRate_ / 2;
    // Near the start the file is opened afresh: the first packets' cuts
    // (AAC priming, Opus pre-skip) are made only for packets read first.
    if (!(from > 0 ? SeekInput(from) : Rewind()) || !SkipTo(target)) {
      // Landed behind the target (a container without an index): from the
      // start, decoding forward.
      if (!Rewind() || !SkipTo(target)) {
        lostPlace_ = true;
        if (error_.empty()) error_ = "the file cannot be positioned";
        return false;
      }
    }
    lostPlace_ = false;
    position_ = frame;
    return true;
  }

 private:
  static int ReadIO(void* self, uint8_t* buf, int size) {
    auto* d = static_cast<FileDecoder*>(self);
    if (d->abort_) return AVERROR_EXIT;
    const ssize_t n = ::pread(d->fd_, buf, size_t(size), d->offset_);
    if (n < 0) {
      d->ioError_ = errno;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR_EOF;
    d->offset_ += n;
    return int(n);
  }

  static int64_t SeekIO(void* self, int64_t offset, int whence) {
    auto* d = static_cast<FileDecoder*>(self);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return d->fileSize_;
      case SEEK_SET: break;
      case SEEK_CUR: offset += d->offset_; break;
      case SEEK_END: offset += d->fileSize_; break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    d->offset_ = offset;
    return offset;
  }

  static int Interrupted(void* self) { return static_cast<FileDecoder*>(self)->abort_ ? 1 : 0; }

  int64_t Fail(const char* why) {
    error_ = why;
    return -1;
  }

  bool Announced() const {
    if (format_->nb_streams == 0) return false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* p = format_->streams[i]->codecpar;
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
    return av_rescale_q(ts, stream_->time_base, AVRational{1, inRate_ > 0 ? inRate_ : f.sample_rate});
  }

  int64_t OutputSamples(int64_t input) const { return input / (inRate_ / int64_t(info_.SampleRate)); }

  std::string OpenInput(const char* path) {
    offset_ = 0;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIOBufferBytes));
    if (!buffer) return "out of memory";
    io_ = avio_alloc_context(buffer, kIOBufferBytes, 0, this, &FileDecoder::ReadIO, nullptr, &FileDecoder::SeekIO);
    if (!io_) {
      av_free(buffer);
      return "out of memory";
    }
    format_ = avformat_alloc_context();
    if (!format_) return "out of memory";
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback.callback = &FileDecoder::Interrupted;
    format_->interrupt_callback.opaque = this;
    int rc = avformat_open_input(&format_, path, nullptr, nullptr);
    if (rc < 0) {
      format_ = nullptr;  // freed by avformat_open_input
      if (rc == AVERROR_EOF) return "it ends before its first sound (cut short?)";
      return rc == AVERROR_INVALIDDATA ? "unknown or damaged format" : AvText(rc);
    }
    // Containers that announce their streams fully need no look into the
    // data (FLAC, Ogg, MP4, AIFF): that look decodes frames and costs time.
    if (!Announced() && (rc = avformat_find_stream_info(format_, nullptr)) < 0) return AvText(rc);
    index_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index_ < 0) return "no audio stream";
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (int(i) != index_) format_->streams[i]->discard = AVDISCARD_ALL;
    stream_ = format_->streams[index_];
    return {};
  }

  void CloseInput() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    stream_ = nullptr;
  }

  // The container states the stream's length exactly (not from its bit rate).
  bool ExactDuration() const {
    if (stream_->duration == AV_NOPTS_VALUE || stream_->duration <= 0) return false;
    if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
    return true;
  }

  // One pass over the packets (no decoding): their durations, less what
  // they say is to be cut, in the stream's time base. A container whose
  // packets carry no durations gives its own stated length.
  int64_t CountPackets() {
    AVPacket* p = av_packet_alloc();
    if (!p) return AV_NOPTS_VALUE;
    const AVRational tb = stream_->time_base;
    const int rate = std::max(stream_->codecpar->sample_rate, 1);
    int64_t sum = 0;
    bool blind = false;
    int rc = 0;
    int again = 0;
    while (!abort_ && ((rc = av_read_frame(format_, p)) >= 0 || (rc == AVERROR(EAGAIN) && ++again < kMaxAgain))) {
      if (rc < 0) continue;
      again = 0;
      if (p->stream_index == index_) {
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
    if (blind && format_->duration > 0) return av_rescale_q(format_->duration, AV_TIME_BASE_Q, tb);
    return sum;
  }

  // Opens the file afresh at its start and resets the decoder.
  bool Rewind() {
    CloseInput();
    const std::string why = OpenInput(path_.c_str());
    if (!why.empty()) {
      error_ = "the file cannot be opened again (" + why + ")";
      return false;
    }
    AfterSeek();
    return true;
  }

  void AfterSeek() {
    avcodec_flush_buffers(codec_);
    ResetConverter();
    held_ = heldAt_ = 0;
    haveFrame_ = false;
    ended_ = flushed_ = false;
    next_ = AV_NOPTS_VALUE;
  }

  // Positions the demuxer at or before input sample from and resets the
  // decoder; the next frames are dropped up to SkipTo's target.
  bool SeekInput(int64_t from) {
    const int64_t ts = av_rescale_q(from + origin_, AVRational{1, inRate_}, stream_->time_base);
    const int rc = av_seek_frame(format_, index_, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
      error_ = "the file cannot be positioned (" + AvText(rc) + ")";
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
      if (!haveFrame_ && !NextFrame()) {
        // The end before the target: nothing more follows.
        if (!error_.empty()) return false;
        skip_ = 0;
        return true;
      }
      haveFrame_ = true;
      const int64_t at = Place(*frame_);
      if (at > target) return false;
      if (at + frame_->nb_samples > target) {
        skip_ = int32_t(target - at);
        return true;
      }
      av_frame_unref(frame_);
      haveFrame_ = false;
    }
  }

  // The frame's place relative to the origin. Only the first frame after
  // an open or a seek is placed by its stamp; the others follow it, as they
  // are delivered (an Ogg page's stamps are counted back from its end, so
  // those of the last page are early by what its end cuts).
  int64_t Place(const AVFrame& f) {
    int64_t at = next_;
    if (at == AV_NOPTS_VALUE) {
      const int64_t start = FrameStart(f);
      at = start != AV_NOPTS_VALUE ? start - origin_ : 0;
    }
    next_ = at + f.nb_samples;
    return at;
  }

  // The next decoded frame into frame_. False at the end (ended_) or on an
  // error (error_).
  bool NextFrame() {
    int refused = 0;
    int again = 0;
    for (;;) {
      if (abort_) {
        error_ = "the read was aborted";
        return false;
      }
      int rc = avcodec_receive_frame(codec_, frame_);
      if (rc >= 0) {
        if (frame_->nb_samples > 0 && frame_->sample_rate > 0) return true;
        av_frame_unref(frame_);
        continue;
      }
      if (rc == AVERROR_EOF) {
        ended_ = true;
        return false;
      }
      if (rc != AVERROR(EAGAIN)) {
        // A decoder that gave up: what follows counts as lost.
        ended_ = true;
        return false;
      }
      if (flushed_) {
        ended_ = true;
        return false;
      }
      rc = av_read_frame(format_, packet_);
      if (rc == AVERROR(EAGAIN) && ++again < kMaxAgain) continue;
      again = 0;
      if (rc < 0) {
        if (abort_) continue;
        if (ioError_ != 0) {
          // The file itself could not be read (a share gone): an error. What
          // the demuxer cannot make sense of ends the stream instead.
          error_ = std::string("the file cannot be read (") + std::strerror(ioError_) + ")";
          ioError_ = 0;
          return false;
        }
        avcodec_send_packet(codec_, nullptr);
        flushed_ = true;
        continue;
      }
      if (packet_->stream_index != index_) {
        av_packet_unref(packet_);
        continue;
      }
      rc = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (rc < 0 && rc != AVERROR(EAGAIN) && ++refused > kMaxRefusedPackets) {
        ended_ = true;
        return false;
      }
      if (rc >= 0) refused = 0;
    }
  }

  void ResetConverter() { swr_free(&swr_); }

  bool Configure(const AVFrame& f) {
    if (swr_ && f.format == swrFormat_ && av_channel_layout_compare(&f.ch_layout, &swrLayout_) == 0 &&
        f.sample_rate == swrRate_)
      return true;
    swr_free(&swr_);
    av_channel_layout_uninit(&swrLayout_);
    if (av_channel_layout_copy(&swrLayout_, &f.ch_layout) < 0) return false;
    swrFormat_ = f.format;
    swrRate_ = f.sample_rate;
    AVChannelLayout out{};
    av_channel_layout_default(&out, info_.Channels);
    const int rc = swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, int(info_.SampleRate), &swrLayout_,
                                       AVSampleFormat(f.format), f.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (rc < 0 || swr_init(swr_) < 0) {
      swr_free(&swr_);
      return false;
    }
    return true;
  }

  // Converts the next frame (from skip_ on) into pending_. False at the end.
  bool Refill() {
    for (;;) {
      if (!haveFrame_) {
        if (ended_ || !NextFrame()) {
          // What the converter still holds (a rate change's filter tail).
          if (swr_ && !drained_) {
            drained_ = true;
            const int k = Convert(nullptr, 0);
            if (k > 0) return true;
          }
          return false;
        }
        Place(*frame_);
        skip_ = 0;
      }
      haveFrame_ = false;
      drained_ = false;
      const int count = frame_->nb_samples - skip_;
      if (count <= 0 || !Configure(*frame_)) {
        av_frame_unref(frame_);
        continue;
      }
      const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame_->format));
      const int channels = frame_->ch_layout.nb_channels;
      const bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame_->format));
      const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
      const int nplanes = planar ? std::min(channels, AV_NUM_DATA_POINTERS) : 1;
      for (int c = 0; c < nplanes; ++c)
        planes[c] = frame_->extended_data[c] + size_t(skip_) * bytes * (planar ? 1 : channels);
      if (planar && channels > AV_NUM_DATA_POINTERS) {
        // Layouts wider than the fixed table are rare enough to take whole.
        skip_ = 0;
      }
      const int k = planar && channels > AV_NUM_DATA_POINTERS ? Convert(frame_->extended_data, frame_->nb_samples)
                                                               : Convert(const_cast<uint8_t**>(planes), count);
      skip_ = 0;
      av_frame_unref(frame_);
      if (k > 0) return true;
    }
  }

  int Convert(uint8_t** in, int count) {
    const int room = swr_get_out_samples(swr_, count);
    if (room <= 0) return 0;
    if (pending_.size() < size_t(room) * info_.Channels) pending_.resize(size_t(room) * info_.Channels);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pending_.data())};
    const int k = swr_convert(swr_, out, room, const_cast<const uint8_t**>(in), count);
    held_ = std::max(k, 0);
    heldAt_ = 0;
    return k;
  }

  std::string path_;
  int fd_ = -1;
  int ioError_ = 0;  // errno of the last failed read
  int64_t fileSize_ = 0;
  int64_t offset_ = 0;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVChannelLayout swrLayout_{};
  int swrFormat_ = -1;
  int swrRate_ = 0;
  int inRate_ = 0;
  StreamInfo info_;
  int64_t origin_ = 0;                 // the first decoded sample's stamp
  int64_t next_ = AV_NOPTS_VALUE;      // where a frame without a stamp starts
  int64_t position_ = 0;               // output frames delivered
  bool haveFrame_ = false;             // frame_ holds a decoded frame not yet converted
  int32_t skip_ = 0;                   // its samples to drop (a seek's target inside it)
  bool ended_ = false;
  bool flushed_ = false;
  bool drained_ = false;
  bool lostPlace_ = false;
  std::vector<int16_t> pending_;
  int32_t held_ = 0;
  int32_t heldAt_ = 0;
  std::atomic<bool> abort_{false};
  std::string error_;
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
