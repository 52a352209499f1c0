// The MPEG decoder library on libmpg123. One Decoder per handle; the file's
// stream (MpegStream.h) is handed to libmpg123 through a buffered reader that
// shows it only the stream's bytes, so tags, RIFF headers and junk never reach
// the decoder. Gapless decoding is on: the encoder delay and padding that a
// LAME/Info header names are not delivered.
//
// Frame numbers count in the decoded timeline: frame f starts at decoded
// sample f x samples-per-frame. Seeks go through libmpg123's frame index
// (filled by the scan, or while decoding) and are sample-exact.
//
// Threads: a handle is used by one thread at a time; only
// mpeg_AbortReadData may come from another thread while a read runs.
#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "plugins/mmmpeg32/MpegApi.h"
#include "plugins/mmmpeg32/MpegStream.h"

#define MPEG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Decoded bytes asked of libmpg123 at a time; an abort is seen between them.
constexpr size_t kReadPiece = 16384;
constexpr size_t kReaderBuffer = 65536;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

class Decoder {
 public:
  Decoder(MpegCallback callback, void* userData) : m_callback(callback), m_userData(userData) {}
  ~Decoder() { Clear(); }

  int32_t Select(const char* name);
  void Clear();
  bool Empty() const { return !m_selected; }
  int32_t Info(MpegFileInfo* info) const {
    if (!m_selected) return MPEG_ERR_NOFILE;
    std::memcpy(info, &m_info, sizeof(m_info));
    return MPEG_OK;
  }
  const std::string& FileName() const { return m_fileName; }
  int32_t SetChannelMode(uint8_t mode) {
    if (mode > MPEG_CHANNELS_DOWNMIX) return MPEG_ERR_PARAM;
    m_channelMode = mode;
    return MPEG_OK;
  }
  uint8_t ChannelMode() const { return m_channelMode; }
  int32_t SetPosition(int32_t frame);
  int32_t Position() const { return m_selected ? static_cast<int32_t>(m_samplePos / m_info.SamplesPerFrame) : -1; }
  int32_t Open();
  int32_t Close() {
    if (!m_selected) return MPEG_ERR_NOFILE;
    m_opened = false;
    m_scratch.clear();
    m_scratch.shrink_to_fit();
    return MPEG_OK;
  }
  int32_t Reset() {
    if (!m_opened) return MPEG_ERR_NOTOPEN;
    return SeekSample(0);
  }
  int32_t Read(void* buffer, int32_t count);
  void Abort() { m_abort.store(true, std::memory_order_release); }
  bool Done() const { return m_done; }
  int32_t Scan();
  bool Id3(MpegID3Tag* tag) const {
    if (!m_selected || !m_window.HasId3v1) return false;
    std::memcpy(tag, &m_window.Id3v1, sizeof(*tag));
    return true;
  }

  int32_t m_trailing = 0;
  int32_t m_fileOffset = 0;
  bool m_exact = false;

 private:
  static mpg123_ssize_t ReadCallback(void* self, void* buffer, size_t bytes) {
    return static_cast<Decoder*>(self)->StreamRead(buffer, bytes);
  }
  static off_t SeekCallback(void* self, off_t offset, int whence) {
    return static_cast<Decoder*>(self)->StreamSeek(offset, whence);
  }
  mpg123_ssize_t StreamRead(void* buffer, size_t bytes);
  off_t StreamSeek(off_t offset, int whence);
  int32_t SeekSample(uint64_t sample);
  void Measure(bool scanned);
  int OutChannels() const { return m_info.Channels == 2 && m_channelMode == MPEG_CHANNELS_BOTH ? 2 : 1; }

  MpegCallback m_callback;
  void* m_userData;
  std::string m_fileName;
  int m_fd = -1;
  MpegStreamWindow m_window;
  mpg123_handle* m_mh = nullptr;
  MpegFileInfo m_info{};
  bool m_selected = false;
  bool m_opened = false;
  bool m_done = false;
  bool m_ioError = false;
  uint8_t m_channelMode = MPEG_CHANNELS_BOTH;
  uint64_t m_samplePos = 0;
  std::atomic<bool> m_abort{false};
  // The reader's view of the stream.
  uint64_t m_streamPos = 0;
  std::unique_ptr<uint8_t[]> m_buffer;
  uint64_t m_bufferStart = 0;
  size_t m_bufferFill = 0;
  std::vector<int16_t> m_scratch;  // stereo data folded to one channel
};

mpg123_ssize_t Decoder::StreamRead(void* buffer, size_t bytes) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < bytes && m_streamPos < m_window.Bytes) {
    if (m_streamPos >= m_bufferStart && m_streamPos < m_bufferStart + m_bufferFill) {
      const size_t at = static_cast<size_t>(m_streamPos - m_bufferStart);
      const size_t n = std::min(bytes - done, m_bufferFill - at);
      std::memcpy(out + done, m_buffer.get() + at, n);
      done += n;
      m_streamPos += n;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReaderBuffer, m_window.Bytes - m_streamPos));
    const ssize_t n = pread(m_fd, m_buffer.get(), want, static_cast<off_t>(m_window.Offset + m_streamPos));
    if (n < 0) {
      m_ioError = true;
      return done > 0 ? static_cast<mpg123_ssize_t>(done) : -1;
    }
    if (n == 0) break;  // the file shrank
    m_bufferStart = m_streamPos;
    m_bufferFill = static_cast<size_t>(n);
  }
  return static_cast<mpg123_ssize_t>(done);
}

off_t Decoder::StreamSeek(off_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(m_streamPos)
                                                               : static_cast<int64_t>(m_window.Bytes);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  m_streamPos = static_cast<uint64_t>(target);
  return static_cast<off_t>(target);
}

void Decoder::Clear() {
  if (m_mh) {
    mpg123_close(m_mh);
    mpg123_delete(m_mh);
    m_mh = nullptr;
  }
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_fileName.clear();
  m_window = MpegStreamWindow{};
  m_info = MpegFileInfo{};
  m_selected = m_opened = m_done = m_ioError = false;
  m_samplePos = 0;
  m_buffer.reset();
  m_bufferFill = 0;
  m_scratch.clear();
}

int32_t Decoder::Select(const char* name) {
  Clear();
  if (!name || !*name) return MPEG_ERR_OPEN;
  m_fileName = name;
  m_fd = open(name, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Clear();
    m_fileName = name;
    return MPEG_ERR_OPEN;
  }
  const int32_t located = LocateMpegStream(m_fd, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(m_fileOffset),
                                           static_cast<uint64_t>(m_trailing), m_window);
  if (located != MPEG_OK) {
    Clear();
    m_fileName = name;
    return located;
  }
  m_buffer.reset(new (std::nothrow) uint8_t[kReaderBuffer]);
  int err = MPG123_OK;
  m_mh = m_buffer ? mpg123_new(nullptr, &err) : nullptr;
  if (!m_mh) {
    Clear();
    m_fileName = name;
    return MPEG_ERR_NOMEM;
  }
  const MpegFrameHeader& h = m_window.First;
  // A Xing/Info header is trusted when it gives the frames and its byte
  // count agrees with the stream within a few frames: a cut file keeps the
  // header of the whole one, and files joined together keep the first one's.
  // One that is not trusted is not shown to the decoder either (it would end
  // the decode where the header says), and the stream is measured.
  const uint64_t slack = 4 * static_cast<uint64_t>(h.Bytes);
  const uint64_t tagBytes = m_window.XingBytes;
  const bool tagFits = m_window.Xing && m_window.XingFrames > 0 &&
                       (tagBytes == 0 || (tagBytes <= m_window.Bytes + slack && m_window.Bytes <= tagBytes + slack));
  if (m_window.Xing && !tagFits && m_window.Bytes > static_cast<uint64_t>(h.Bytes)) {
    m_window.Offset += static_cast<uint64_t>(h.Bytes);
    m_window.Bytes -= static_cast<uint64_t>(h.Bytes);
    m_window.Xing = m_window.XingVbr = false;
  }
  mpg123_param(m_mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_NO_FRANKENSTEIN | MPG123_SKIP_ID3V2, 0);
  mpg123_param(m_mh, MPG123_RESYNC_LIMIT, 65536, 0);
  mpg123_format_none(m_mh);
  mpg123_format(m_mh, h.SampleRate, h.Channels == 2 ? MPG123_STEREO : MPG123_MONO, MPG123_ENC_SIGNED_16);
  m_streamPos = 0;
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_replace_reader_handle(m_mh, ReadCallback, SeekCallback, nullptr) != MPG123_OK ||
      mpg123_open_handle(m_mh, this) != MPG123_OK ||
      mpg123_getformat(m_mh, &rate, &channels, &encoding) != MPG123_OK || rate != h.SampleRate) {
    const int32_t code = m_ioError ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
    Clear();
    m_fileName = name;
    return code;
  }
  m_info.Channels = static_cast<uint32_t>(channels);
  const bool trusted = !m_exact && (tagFits || (m_window.Vbri && m_window.VbriFrames > 0));
  if (!trusted && mpg123_scan(m_mh) != MPG123_OK) {
    const int32_t code = m_ioError ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
    Clear();
    m_fileName = name;
    return code;
  }
  Measure(!trusted);
  if (m_info.Samples == 0) {
    Clear();
    m_fileName = name;
    return MPEG_ERR_NOSTREAM;
  }
  m_selected = true;
  if (m_callback) m_callback(0, m_userData);
  return MPEG_OK;
}

void Decoder::Measure(bool scanned) {
  const MpegFrameHeader& h = m_window.First;
  MpegFileInfo& i = m_info;
  i.Version = h.Version == 1 ? MPEG_VERSION_1 : MPEG_VERSION_2LSF;
  i.Lsf25 = h.Version == 25 ? 1 : 0;
  i.Layer = static_cast<uint32_t>(h.Layer);
  i.SampleRate = static_cast<uint32_t>(h.SampleRate);
  i.Mode = static_cast<uint8_t>(h.Mode);
  i.SamplesPerFrame = static_cast<uint32_t>(h.SamplesPerFrame);
  i.FrameDuration = h.SamplesPerFrame * 1000.0 / h.SampleRate;
  i.StreamOffset = m_window.Offset;
  i.StreamBytes = m_window.Bytes;
  long delay = 0, padding = 0;
  if (mpg123_getstate(m_mh, MPG123_ENC_DELAY, &delay, nullptr) == MPG123_OK && delay > 0) i.EncoderDelay = static_cast<uint32_t>(delay);
  if (mpg123_getstate(m_mh, MPG123_ENC_PADDING, &padding, nullptr) == MPG123_OK && padding > 0) i.EncoderPadding = static_cast<uint32_t>(padding);
  uint64_t frames = 0, samples = 0;
  if (!scanned && m_window.Vbri) {
    frames = m_window.VbriFrames;
    samples = frames * i.SamplesPerFrame;
    i.LengthSource = MPEG_LENGTH_VBRI;
  } else {
    const off_t f = mpg123_framelength(m_mh);
    const off_t s = mpg123_length(m_mh);
    frames = f > 0 ? static_cast<uint64_t>(f) : 0;
    samples = s > 0 ? static_cast<uint64_t>(s) : 0;
    i.LengthSource = scanned ? MPEG_LENGTH_SCAN : MPEG_LENGTH_XING;
  }
  i.Frames = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  i.Samples = samples;
  i.Length = static_cast<uint32_t>(std::min<uint64_t>((samples * 1000 + static_cast<uint64_t>(h.SampleRate) / 2) / static_cast<uint64_t>(h.SampleRate), UINT32_MAX));
  mpg123_frameinfo2 fi{};
  const bool vbr = m_window.XingVbr || m_window.Vbri || (mpg123_info2(m_mh, &fi) == MPG123_OK && fi.vbr != MPG123_CBR);
  i.Vbr = vbr ? 1 : 0;
  if (vbr && frames > 0) {
    // The average over the stream's audio frames.
    const double seconds = static_cast<double>(frames) * h.SamplesPerFrame / h.SampleRate;
    i.BitRate = static_cast<uint32_t>(std::lround(static_cast<double>(m_window.Bytes) * 8 / seconds / 1000));
  } else {
    i.BitRate = static_cast<uint32_t>(h.BitRate);
  }
}

int32_t Decoder::Scan() {
  if (!m_selected) return MPEG_ERR_NOFILE;
  m_ioError = false;
  if (mpg123_scan(m_mh) != MPG123_OK) return m_ioError ? MPEG_ERR_READ : MPEG_ERR_DECODE;
  Measure(true);
  if (m_samplePos > m_info.Samples) m_samplePos = m_info.Samples;
  if (m_opened && SeekSample(m_samplePos) != MPEG_OK) return MPEG_ERR_SEEK;
  if (m_callback) m_callback(0, m_userData);
  return MPEG_OK;
}

int32_t Decoder::SeekSample(uint64_t sample) {
  // The info record is packed: its fields go to std::min (which takes
  // references) as copies.
  sample = std::min<uint64_t>(sample, uint64_t{m_info.Samples});
  m_ioError = false;
  if (mpg123_seek(m_mh, static_cast<off_t>(sample), SEEK_SET) < 0) return m_ioError ? MPEG_ERR_READ : MPEG_ERR_SEEK;
  m_samplePos = sample;
  m_done = sample >= m_info.Samples;
  return MPEG_OK;
}

int32_t Decoder::SetPosition(int32_t frame) {
  if (!m_selected) return MPEG_ERR_NOFILE;
  if (frame < 0) return MPEG_ERR_PARAM;
  const uint64_t sample = std::min<uint64_t>(static_cast<uint64_t>(frame) * m_info.SamplesPerFrame, uint64_t{m_info.Samples});
  if (!m_opened) {
    m_samplePos = sample;
    m_done = false;
    return MPEG_OK;
  }
  return SeekSample(sample);
}

int32_t Decoder::Open() {
  if (!m_selected) return MPEG_ERR_NOFILE;
  if (m_opened) return MPEG_OK;
  if (OutChannels() != static_cast<int>(m_info.Channels)) {
    try {
      m_scratch.assign(kReadPiece, 0);
    } catch (const std::bad_alloc&) {
      return MPEG_ERR_NOMEM;
    }
  }
  m_opened = true;
  const int32_t rc = SeekSample(m_samplePos);
  if (rc != MPEG_OK) m_opened = false;
  return rc;
}

int32_t Decoder::Read(void* buffer, int32_t count) {
  m_abort.store(false, std::memory_order_relaxed);
  if (!m_selected) return -MPEG_ERR_NOFILE;
  if (!m_opened) return -MPEG_ERR_NOTOPEN;
  if (!buffer || count < 0) return -MPEG_ERR_PARAM;
  const int outChannels = OutChannels();
  const size_t frameBytes = 2 * static_cast<size_t>(outChannels);
  const uint64_t left = m_info.Samples - std::min<uint64_t>(m_samplePos, uint64_t{m_info.Samples});
  size_t want = std::min<uint64_t>(static_cast<size_t>(count) / frameBytes, left) * frameBytes;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  const bool fold = outChannels != static_cast<int>(m_info.Channels);
  m_ioError = false;
  while (got < want && !m_done) {
    if (m_abort.load(std::memory_order_acquire)) break;
    size_t n = 0;
    int rc;
    if (!fold) {
      rc = mpg123_read(m_mh, out + got, std::min(kReadPiece, want - got), &n);
    } else {
      // Stereo decoded into the scratch area, one channel (or their mean)
      // kept.
      const size_t frames = std::min(kReadPiece / 4, (want - got) / 2);
      rc = mpg123_read(m_mh, reinterpret_cast<unsigned char*>(m_scratch.data()), frames * 4, &n);
      const size_t decoded = n / 4;
      auto* target = reinterpret_cast<int16_t*>(out + got);
      for (size_t k = 0; k < decoded; ++k) {
        const int16_t l = m_scratch[2 * k], r = m_scratch[2 * k + 1];
        int16_t v;
        std::memcpy(&v, &l, 2);
        if (m_channelMode == MPEG_CHANNELS_RIGHT) v = r;
        else if (m_channelMode == MPEG_CHANNELS_DOWNMIX) v = static_cast<int16_t>((l + r) >> 1);
        std::memcpy(target + k, &v, 2);
      }
      n = decoded * 2;
    }
    got += n;
    m_samplePos += n / frameBytes;
    if (rc == MPG123_NEW_FORMAT || (rc == MPG123_OK && n > 0)) continue;
    if (m_ioError) return got > 0 ? static_cast<int32_t>(got) : -MPEG_ERR_READ;
    // The end, or data that cannot be decoded any further: what came so far
    // is the stream.
    m_done = true;
  }
  if (m_samplePos >= m_info.Samples) m_done = true;
  return static_cast<int32_t>(got);
}

Decoder* D(MpegHandle h) { return static_cast<Decoder*>(h); }

const char* ErrorText(int32_t code) {
  switch (code) {
    case MPEG_OK: return "No error";
    case MPEG_ERR_HANDLE: return "Invalid decoder handle";
    case MPEG_ERR_NOMEM: return "Not enough memory for the MPEG decoder";
    case MPEG_ERR_OPEN: return "Unable to open the MPEG file";
    case MPEG_ERR_NOSTREAM: return "No MPEG audio stream found in the file";
    case MPEG_ERR_NOFILE: return "No MPEG file selected";
    case MPEG_ERR_NOTOPEN: return "The MPEG file is not opened for decoding";
    case MPEG_ERR_READ: return "Error reading the MPEG file";
    case MPEG_ERR_SEEK: return "Unable to reach the position in the MPEG stream";
    case MPEG_ERR_DECODE: return "Error decoding the MPEG stream";
    case MPEG_ERR_PARAM: return "Invalid parameter";
    case MPEG_ERR_NODECRYPT: return "Decryption of MPEG files is not supported";
    case MPEG_ERR_NOENCRYPT: return "Encryption of MPEG files is not supported";
    case MPEG_ERR_ABORTED: return "The read was aborted";
    case MPEG_ERR_BUFFER: return "The buffer is too small";
    default: return nullptr;
  }
}

void CopyText(const std::string& text, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

MPEG_EXPORT int32_t mpeg_Version() { return kMpegLibraryVersion; }

MPEG_EXPORT MpegHandle mpeg_Init(int32_t* status, MpegCallback callback, void* userData) {
  InitLibrary();
  auto* d = new (std::nothrow) Decoder(callback, userData);
  if (status) *status = d ? MPEG_OK : MPEG_ERR_NOMEM;
  return d;
}

MPEG_EXPORT void mpeg_Done(MpegHandle* handle) {
  if (!handle) return;
  delete D(*handle);
  *handle = nullptr;
}

MPEG_EXPORT int32_t mpeg_SetDecryptCallback(MpegHandle h, MpegDecryptCallback callback, void*) {
  if (!h) return MPEG_ERR_HANDLE;
  return callback ? MPEG_ERR_NODECRYPT : MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_SetDecryptMode(MpegHandle h, uint8_t mode) {
  if (!h) return MPEG_ERR_HANDLE;
  return mode ? MPEG_ERR_NODECRYPT : MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_Clear(MpegHandle h) {
  if (!h) return MPEG_ERR_HANDLE;
  D(h)->Clear();
  return MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_SetTrailingHeader(MpegHandle h, int32_t value) {
  if (!h) return MPEG_ERR_HANDLE;
  if (value < 0) return MPEG_ERR_PARAM;
  D(h)->m_trailing = value;
  return MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_SetFileOffset(MpegHandle h, int32_t value) {
  if (!h) return MPEG_ERR_HANDLE;
  if (value < 0) return MPEG_ERR_PARAM;
  D(h)->m_fileOffset = value;
  return MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_SetExactPosition(MpegHandle h, int32_t value) {
  if (!h) return MPEG_ERR_HANDLE;
  D(h)->m_exact = value != 0;
  return MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_SetFileName(MpegHandle h, const char* fileName) {
  if (!h) return MPEG_ERR_HANDLE;
  return D(h)->Select(fileName);
}

MPEG_EXPORT int32_t mpeg_GetFileName(MpegHandle h, char* buffer, int32_t size) {
  if (!h) return MPEG_ERR_HANDLE;
  if (!buffer || size <= 0) return MPEG_ERR_PARAM;
  CopyText(D(h)->FileName(), buffer, size);
  return MPEG_OK;
}

MPEG_EXPORT int32_t mpeg_GetEmpty(MpegHandle h) { return !h || D(h)->Empty(); }

MPEG_EXPORT int32_t mpeg_GetFileInfo(MpegHandle h, MpegFileInfo* info) {
  if (!h) return MPEG_ERR_HANDLE;
  if (!info) return MPEG_ERR_PARAM;
  return D(h)->Info(info);
}

MPEG_EXPORT int32_t mpeg_SetChannelMode(MpegHandle h, uint8_t mode) {
  if (!h) return MPEG_ERR_HANDLE;
  return D(h)->SetChannelMode(mode);
}

MPEG_EXPORT void mpeg_GetChannelMode(MpegHandle h, uint8_t* mode) {
  if (h && mode) *mode = D(h)->ChannelMode();
}

MPEG_EXPORT int32_t mpeg_SetPosition(MpegHandle h, int32_t frame) {
  if (!h) return MPEG_ERR_HANDLE;
  return D(h)->SetPosition(frame);
}

MPEG_EXPORT int32_t mpeg_GetPosition(MpegHandle h) { return h ? D(h)->Position() : -1; }

MPEG_EXPORT int32_t mpeg_OpenFile(MpegHandle h) { return h ? D(h)->Open() : MPEG_ERR_HANDLE; }

MPEG_EXPORT int32_t mpeg_CloseFile(MpegHandle h) { return h ? D(h)->Close() : MPEG_ERR_HANDLE; }

MPEG_EXPORT int32_t mpeg_ResetFile(MpegHandle h) { return h ? D(h)->Reset() : MPEG_ERR_HANDLE; }

MPEG_EXPORT int32_t mpeg_ReadDataBytes(MpegHandle h, void* buffer, int32_t count) {
  return h ? D(h)->Read(buffer, count) : -MPEG_ERR_HANDLE;
}

MPEG_EXPORT int32_t mpeg_ReadDataBytesEx(MpegHandle h, void* buffer, int32_t count, int32_t* frame) {
  if (!h) return -MPEG_ERR_HANDLE;
  const int32_t n = D(h)->Read(buffer, count);
  if (frame) *frame = D(h)->Position();
  return n;
}

MPEG_EXPORT void mpeg_AbortReadData(MpegHandle h) {
  if (h) D(h)->Abort();
}

MPEG_EXPORT int32_t mpeg_GetDone(MpegHandle h) { return h && D(h)->Done(); }

MPEG_EXPORT int32_t mpeg_ScanFile(MpegHandle h, int32_t a, int32_t b, int32_t c) {
  if (!h) return MPEG_ERR_HANDLE;
  if (a || b || c) return MPEG_ERR_PARAM;
  return D(h)->Scan();
}

MPEG_EXPORT int32_t mpeg_ScanFileEx(MpegHandle h, int32_t a, int32_t b) { return mpeg_ScanFile(h, a, b, 0); }

MPEG_EXPORT int32_t mpeg_EncryptFile(MpegHandle h, const char*, int32_t, int32_t, int32_t) {
  return h ? MPEG_ERR_NOENCRYPT : MPEG_ERR_HANDLE;
}

MPEG_EXPORT int32_t mpeg_ReadID3Tag(MpegHandle h, MpegID3Tag* tag) { return h && tag && D(h)->Id3(tag); }

MPEG_EXPORT int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size) {
  const char* text = ErrorText(code);
  CopyText(text ? text : "", buffer, size);
  return text ? MPEG_OK : MPEG_ERR_PARAM;
}
