// PCM to PCM driver of the codec manager on libswresample. The resampler keeps
// its filter history between calls, so the output does not depend on how the
// source is cut into pieces.
//
// libswresample is opened with the first stream the driver makes, not linked:
// it brings libavutil and some twenty libraries more, which cost a program
// that never converts (cuewell-play with a CD-rate file) half its start-up.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "platform/AcmDriver.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace cuewell::acm {

namespace {

// The library functions the driver calls, bound once (any thread).
struct SwrLibrary {
  decltype(&av_channel_layout_from_mask) layout_from_mask = nullptr;
  decltype(&av_channel_layout_default) layout_default = nullptr;
  decltype(&av_channel_layout_uninit) layout_uninit = nullptr;
  decltype(&av_opt_set_int) opt_set_int = nullptr;
  decltype(&swr_build_matrix2) build_matrix2 = nullptr;
  decltype(&swr_alloc_set_opts2) alloc_set_opts2 = nullptr;
  decltype(&swr_set_matrix) set_matrix = nullptr;
  decltype(&swr_init) init = nullptr;
  decltype(&swr_convert) convert = nullptr;
  decltype(&swr_free) free = nullptr;
  bool usable = false;
};

const SwrLibrary& Swr() {
  static const SwrLibrary lib = [] {
    SwrLibrary l;
    // The versions the driver was built against; the libraries stay loaded.
    void* swr = dlopen("libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    void* avu = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!swr || !avu) return l;
    auto bind = [](void* from, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(from, name));
      return fn != nullptr;
    };
    l.usable = bind(avu, l.layout_from_mask, "av_channel_layout_from_mask") &&
               bind(avu, l.layout_default, "av_channel_layout_default") &&
               bind(avu, l.layout_uninit, "av_channel_layout_uninit") && bind(avu, l.opt_set_int, "av_opt_set_int") &&
               bind(swr, l.build_matrix2, "swr_build_matrix2") && bind(swr, l.alloc_set_opts2, "swr_alloc_set_opts2") &&
               bind(swr, l.set_matrix, "swr_set_matrix") && bind(swr, l.init, "swr_init") &&
               bind(swr, l.convert, "swr_convert") && bind(swr, l.free, "swr_free");
    return l;
  }();
  return lib;
}

// Room for the samples the resampler holds back at a rate change.
constexpr uint64_t kDelaySlackFrames = 64;

constexpr int kMaxChannels = 8;
// The speaker positions of WAVE channel masks that libavutil knows by the
// same bit (front left ... top back right).
constexpr uint32_t kKnownSpeakers = 0x3FFFF;

// 8- or 16-bit integer PCM, as a plain record or as WAVE_FORMAT_EXTENSIBLE,
// with up to 8 channels. The chain itself takes 1, 2 or 4: wider sources are
// mixed down on the way in, and only those three are made.
bool ValidPcm(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) {
    Extensible e{};
    if (!ReadExtensible(f, e) || e.subTag != WAVE_FORMAT_PCM || e.validBits > f.wBitsPerSample) return false;
  }
  return (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nChannels >= 1 && f.nChannels <= kMaxChannels &&
         f.nSamplesPerSec >= 4000 && f.nSamplesPerSec <= 100000 &&
         f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

bool ValidDestination(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2 || f.nChannels == 4) && ValidPcm(f);
}

// The channel mask of an extensible record, when it names one known speaker
// per channel.
bool DeclaredMask(const WAVEFORMATEX& f, uint64_t& mask) {
  Extensible e{};
  if (!ReadExtensible(f, e) || (e.mask & ~kKnownSpeakers) != 0 || __builtin_popcount(e.mask) != f.nChannels)
    return false;
  mask = e.mask;
  return true;
}

// Where the channels of a format sit: its declared mask, else the usual
// layout for its channel count (mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1).
uint64_t SpeakerMask(const WAVEFORMATEX& f) {
  uint64_t mask = 0;
  if (DeclaredMask(f, mask)) return mask;
  static const uint64_t kDefault[kMaxChannels + 1] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  if (f.nChannels < 1 || f.nChannels > kMaxChannels) return 0;
  return kDefault[f.nChannels];
}

// Channel mapping among mono, stereo and quad (front left/right, back
// left/right): down-mixes average, up-mixes copy, so nothing can clip.
std::vector<double> SimpleMatrix(int in, int out) {
  std::vector<double> m(size_t(in) * out, 0.0);
  auto at = [&](int o, int i) -> double& { return m[size_t(o) * in + i]; };
  if (in == out) {
    for (int c = 0; c < in; ++c) at(c, c) = 1.0;
  } else if (in == 1) {
    for (int o = 0; o < out; ++o) at(o, 0) = 1.0;
  } else if (out == 1) {
    for (int i = 0; i < in; ++i) at(0, i) = 1.0 / in;
  } else if (in == 2 && out == 4) {
    at(0, 0) = at(2, 0) = 1.0;
    at(1, 1) = at(3, 1) = 1.0;
  } else if (in == 4 && out == 2) {
    at(0, 0) = at(0, 2) = 0.5;
    at(1, 1) = at(1, 3) = 0.5;
  }
  return m;
}

// Every other layout (3 to 8 channels, declared surround masks) is mixed with
// libswresample's standard matrix: centre and surrounds at -3 dB, the LFE
// left out, and each output row scaled so that its gains add up to at most 1,
// so that no sum of full-scale channels can clip.
bool MixMatrix(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, std::vector<double>& m) {
  const int in = src.nChannels, out = dst.nChannels;
  const uint64_t inMask = SpeakerMask(src), outMask = SpeakerMask(dst);
  auto simple = [](uint64_t mask) { return mask == 0x4 || mask == 0x3 || mask == 0x33; };
  // Plain 4-channel PCM names no speakers, so it is averaged; a declared
  // quad layout gets the standard matrix like every other surround layout.
  uint64_t declared = 0;
  const bool surroundDeclared = in > 2 && DeclaredMask(src, declared);
  if (!surroundDeclared && simple(inMask) && simple(outMask)) {
    m = SimpleMatrix(in, out);
    return true;
  }
  AVChannelLayout inLayout{}, outLayout{};
  const SwrLibrary& lib = Swr();
  if (lib.layout_from_mask(&inLayout, inMask) < 0 || lib.layout_from_mask(&outLayout, outMask) < 0) return false;
  // The library scales its rows over a full 64 x 64 matrix (its channel
  // limit), whatever stride it is given: build there, then keep our part.
  constexpr int kLibraryChannels = 64;
  std::vector<double> full(size_t(kLibraryChannels) * kLibraryChannels, 0.0);
  if (lib.build_matrix2(&inLayout, &outLayout, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, full.data(), kLibraryChannels,
                        AV_MATRIX_ENCODING_NONE, nullptr) < 0)
    return false;
  m.assign(size_t(in) * out, 0.0);
  for (int o = 0; o < out; ++o)
    for (int i = 0; i < in; ++i) m[size_t(o) * in + i] = full[size_t(o) * kLibraryChannels + i];
  return true;
}

class PcmStream final : public DriverStream {
 public:
  // src may be a WAVE_FORMAT_EXTENSIBLE record: its channel mask is read here,
  // the stream keeps only the plain part.
  PcmStream(const WAVEFORMATEX& src, const WAVEFORMATEX& dst, bool realTime)
      : m_src(src), m_dst(dst), m_realTime(realTime), m_matrixOk(MixMatrix(src, dst, m_matrix)) {}
  ~PcmStream() override { m_lib.free(&m_swr); }

  bool Init() {
    m_lib.free(&m_swr);
    m_drained = false;
    AVChannelLayout inLayout{}, outLayout{};
    m_lib.layout_default(&inLayout, m_src.nChannels);
    m_lib.layout_default(&outLayout, m_dst.nChannels);
    const AVSampleFormat inFmt = m_src.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    const AVSampleFormat outFmt = m_dst.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    int rc = m_lib.alloc_set_opts2(&m_swr, &outLayout, outFmt, int(m_dst.nSamplesPerSec), &inLayout, inFmt,
                                   int(m_src.nSamplesPerSec), 0, nullptr);
    m_lib.layout_uninit(&inLayout);
    m_lib.layout_uninit(&outLayout);
    if (rc < 0 || m_swr == nullptr) return false;
    if (!m_realTime) {
      // Off-line conversions can afford a longer, sharper filter.
      m_lib.opt_set_int(m_swr, "filter_size", 64, 0);
      m_lib.opt_set_int(m_swr, "phase_shift", 12, 0);
    }
    if (!m_matrixOk || m_lib.set_matrix(m_swr, m_matrix.data(), m_src.nChannels) < 0) return false;
    return m_lib.init(m_swr) >= 0;
  }

  uint32_t DestSizeFor(uint32_t srcBytes) const override {
    const uint64_t frames = srcBytes / m_src.nBlockAlign;
    const uint64_t out =
        (frames * m_dst.nSamplesPerSec + m_src.nSamplesPerSec - 1) / m_src.nSamplesPerSec + kDelaySlackFrames;
    return uint32_t(std::min<uint64_t>(out * m_dst.nBlockAlign, 0x7FFFFFF0u));
  }
  uint32_t SourceSizeFor(uint32_t dstBytes) const override {
    const uint64_t frames = dstBytes / m_dst.nBlockAlign;
    const uint64_t in = frames * m_src.nSamplesPerSec / m_dst.nSamplesPerSec;
    return uint32_t(std::min<uint64_t>(in * m_src.nBlockAlign, 0x7FFFFFF0u));
  }

  MMRESULT Convert(const uint8_t* src, uint32_t srcLength, uint32_t& srcUsed, uint8_t* dst, uint32_t dstLength,
                   uint32_t& dstUsed, uint32_t flags) override {
    srcUsed = 0;
    dstUsed = 0;
    if ((flags & ACM_STREAMCONVERTF_START) || (m_drained && srcLength >= m_src.nBlockAlign)) {
      if (!Init()) return MMSYSERR_ERROR;
    }
    const uint32_t inFrames = srcLength / m_src.nBlockAlign;
    const int outCap = int(std::min<uint32_t>(dstLength / m_dst.nBlockAlign, 0x7FFFFFFF));
    uint8_t* out[1] = {dst};
    const uint8_t* in[1] = {src ? src : reinterpret_cast<const uint8_t*>("")};
    int made = 0;
    if (!m_drained) {
      // Input that does not fit the destination stays in the resampler and
      // comes out at the next call.
      made = m_lib.convert(m_swr, out, outCap, in, int(inFrames));
      if (made < 0) return MMSYSERR_ERROR;
    }
    srcUsed = inFrames * m_src.nBlockAlign;
    if (flags & ACM_STREAMCONVERTF_END) {
      srcUsed = srcLength;  // a partial frame at the end cannot be converted
      while (made < outCap) {
        out[0] = dst + size_t(made) * m_dst.nBlockAlign;
        const int k = m_lib.convert(m_swr, out, outCap - made, nullptr, 0);
        if (k <= 0) break;
        made += k;
      }
      m_drained = true;
    }
    dstUsed = uint32_t(made) * m_dst.nBlockAlign;
    return MMSYSERR_NOERROR;
  }

  void Reset() override { Init(); }

 private:
  const SwrLibrary& m_lib = Swr();
  WAVEFORMATEX m_src, m_dst;
  bool m_realTime;
  std::vector<double> m_matrix;
  bool m_matrixOk;
  SwrContext* m_swr = nullptr;
  bool m_drained = false;
};

}  // namespace

bool PcmDriverHandles(const WAVEFORMATEX& Format) { return ValidPcm(Format); }

MMRESULT PcmDriverSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags) {
  if (!ValidPcm(Src)) return ACMERR_NOTPOSSIBLE;
  if ((Flags & ACM_FORMATSUGGESTF_WFORMATTAG) && Dst.wFormatTag != WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
  const uint16_t bits = (Flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) ? Dst.wBitsPerSample : Src.wBitsPerSample;
  const uint16_t channels = (Flags & ACM_FORMATSUGGESTF_NCHANNELS) ? Dst.nChannels : Src.nChannels;
  const uint32_t rate = (Flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) ? Dst.nSamplesPerSec : Src.nSamplesPerSec;
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  if (!ValidDestination(f)) return ACMERR_NOTPOSSIBLE;
  Dst = f;
  return MMSYSERR_NOERROR;
}

MMRESULT PcmDriverOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool RealTime, bool Query,
                       std::unique_ptr<DriverStream>& Stream) {
  if (!ValidPcm(Src) || !ValidDestination(Dst) || !Swr().usable) return ACMERR_NOTPOSSIBLE;
  auto s = std::make_unique<PcmStream>(Src, Dst, RealTime);
  if (!s->Init()) return ACMERR_NOTPOSSIBLE;
  if (!Query) Stream = std::move(s);
  return MMSYSERR_NOERROR;
}

}  // namespace cuewell::acm
