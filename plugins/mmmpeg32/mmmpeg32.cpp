// The MPEG decoder library on libmpg123. One Decoder per handle.
//
// Selecting a file finds the stream (MpegStream.h) from its start and end
// only. Measuring it makes the stream's map: a Xing / Info or VBRI header's
// frame count is taken when it agrees with the stream's size and with the
// frame sizes found in samples of the stream; otherwise the frames are
// counted in one pass over the file (MpegFrame.h), which also notes where
// damage was passed over, where the sample rate changes, and a seek index.
// A selection without a notification callback (a probe) is measured only
// when something asks for more than the header. A long stream without a
// header frame, selected by a caller that takes the news of a count
// (mpeg_SetMeasuredCallback), is not counted before the selection returns:
// its length is estimated from samples of the stream and its size, the
// decoder plays it at once on a provisional map, and a thread of the
// handle's own counts the frames; the handle's thread takes the count at
// its next call, without waiting (a seek to a place other than the start
// waits for it).
//
// libmpg123 is shown only audio frames (a view without tags, RIFF headers,
// junk, header frames or, after a count, damage) and decodes them as they
// are; this library cuts the encoder delay and padding a LAME header names
// (as libmpg123's gapless mode does) and takes parts at another sample rate
// to the first part's rate (libsyn123's resampler).
//
// Frame numbers count in the decoded timeline: frame f starts at decoded
// sample f x samples-per-frame of the first part. Seeks are sample-exact.
//
// Threads: a handle is used by one thread at a time; only
// mpeg_AbortReadData and (once measured) mpeg_GetFileInfo may come from
// another thread meanwhile. The background count's thread (one walk, at a
// lower priority, begun once the decoder has delivered the start of the
// play or a moment after the selection) lives from the selection to the
// next selection or the handle's end, which stop and join it. A count made
// in the calling thread (at the selection, or for a seek) takes a helper
// for the second half of a long stream.
#include <fcntl.h>
#include <mpg123.h>
#include <syn123.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugins/abi/MpegApi.h"
#include "plugins/mmmpeg32/MpegStream.h"

#define MPEG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Decoded bytes asked of libmpg123 at a time; an abort is seen between them.
constexpr size_t kReadPiece = 16384;
constexpr size_t kReaderBuffer = 65536;
// Frames per entry of the seek index a count makes.
constexpr uint64_t kIndexStep = 16;
// A stream at least this long is counted in two halves at once.
constexpr uint64_t kSplitCount = 4u << 20;
// A stream at least this long without a header frame is counted in the
// background, when the caller takes the news (mpeg_SetMeasuredCallback).
constexpr uint64_t kBackgroundCount = 4u << 20;
// The nice value of the background count's thread.
constexpr int kCountNice = 10;
// The background count waits until the decoder has delivered this many
// seconds of sound (the device's first buffers are filled and out), or this
// long at most (a stream selected and not played): the start of a play does
// not share the machine with a walk over the file.
constexpr double kCountAfterSeconds = 0.5;
constexpr auto kCountHoldBack = std::chrono::milliseconds(250);
// The timeline's end while it is not known yet (decoded samples).
constexpr uint64_t kOpenEnded = uint64_t{1} << 60;
// Layer 3's decoder delay, which the delay a LAME header names leaves out.
constexpr uint64_t kDecoderDelay = 529;
// Bytes of the stream looked at in each of eight places to weigh a header.
constexpr uint64_t kSampleWindow = 32768;
// The sample rates of MPEG audio.
constexpr long kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// A stretch of the file whose bytes the decoder sees at view offset Virt.
struct Run {
  uint64_t Virt = 0;
  uint64_t File = 0;
  uint64_t Bytes = 0;
};

// Frames of one sample rate and frame length, and where their decoded
// samples lie in the output timeline (at the output rate, delay not cut).
struct Segment {
  uint64_t FirstFrame = 0;
  uint64_t Frames = 0;
  uint32_t Rate = 0;
  uint32_t Spf = 0;
  uint64_t OutStart = 0;
  uint64_t OutCount = 0;
};

struct Mpg123Free {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};
struct Syn123Free {
  void operator()(syn123_handle* h) const { syn123_del(h); }
};

// What the decoder is shown of the file and how its frames make the output
// timeline: from a header's count, from a count of the frames, or (while
// the frames are counted in the background) provisional.
struct StreamMap {
  std::vector<Run> runs;
  std::vector<Segment> segments;
  std::vector<off_t> index;  // view offset of every kIndexStep-th frame
  uint64_t audioBytes = 0;
  bool varies = false;   // frame bit rates differ
  bool counted = false;  // from a count (runs, segments, index)
  uint32_t outRate = 0;
  uint64_t trimStart = 0;  // output samples cut at the start
};

int32_t CountStream(int fd, uint64_t fileSize, const MpegStreamWindow& w, MpegFileReader& r, StreamMap& m,
                    const std::atomic<bool>& halt, bool split);
void DescribeStream(const MpegStreamWindow& w, StreamMap& m, MpegFileInfo& i);

class Decoder {
 public:
  Decoder(MpegCallback callback, void* userData) : m_callback(callback), m_userData(userData) {}
  ~Decoder() { Clear(); }

  int32_t Select(const char* name);
  void Clear();
  bool Empty() const { return !m_selected; }
  // Any thread once measured (the record reported is guarded): the main
  // thread may ask while the fill thread reads.
  int32_t Info(MpegFileInfo* info) {
    if (!m_selected) return MPEG_ERR_NOFILE;
    if (const int32_t rc = EnsureMeasured()) return rc;
    std::lock_guard<std::mutex> lock(m_reportMutex);
    std::memcpy(info, &m_reported, sizeof(m_reported));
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
    m_mh.reset();
    m_resampler.reset();
    FreeBuffers();
    return MPEG_OK;
  }
  int32_t Reset() {
    if (!m_opened) return MPEG_ERR_NOTOPEN;
    if (const int32_t rc = TakeCount()) return rc;
    return SeekSample(0);
  }
  int32_t Read(void* buffer, int32_t count);
  void Abort() { m_abort.store(true, std::memory_order_release); }
  // Done once the decoder ended and everything it made was delivered.
  bool Done() const { return m_samplePos >= m_info.Samples || (m_done && m_pendingAt >= m_pending.size()); }
  int32_t Scan();
  bool Id3(MpegID3Tag* tag) const {
    if (!m_selected || !m_window.HasId3v1) return false;
    std::memcpy(tag, &m_window.Id3v1, sizeof(*tag));
    return true;
  }

  int32_t m_trailing = 0;
  int32_t m_fileOffset = 0;
  bool m_exact = false;
  // Called on the counting thread when a background count is there.
  MpegCallback m_measuredCallback = nullptr;
  void* m_measuredData = nullptr;

 private:
  static mpg123_ssize_t ReadCallback(void* self, void* buffer, size_t bytes) {
    return static_cast<Decoder*>(self)->StreamRead(buffer, bytes);
  }
  static off_t SeekCallback(void* self, off_t offset, int whence) {
    return static_cast<Decoder*>(self)->StreamSeek(offset, whence);
  }
  mpg123_ssize_t StreamRead(void* buffer, size_t bytes);
  off_t StreamSeek(off_t offset, int whence);
  int32_t EnsureMeasured() { return m_measured ? MPEG_OK : Measure(m_exact, false); }
  int32_t Measure(bool count, bool background);
  bool HeaderAgrees(MpegFileReader& r) const;
  bool Estimate(MpegFileReader& r);
  bool StartCount();
  void CountAndReport(MpegFileInfo info, const std::atomic<bool>& halt, bool split);
  void StopCount();
  void WaitForCount();
  void ReleaseCount();
  int32_t TakeCount(bool surely = false);
  void Report();
  int32_t StartDecoder();
  bool FormatChanged();
  bool SetupResampler();
  int32_t SeekSample(uint64_t sample);
  void Process(const int16_t* in, size_t frames);
  void FreeBuffers();
  int OutChannels() const { return m_info.Channels == 2 && m_channelMode == MPEG_CHANNELS_BOTH ? 2 : 1; }
  uint64_t ViewBytes() const { return m_map.runs.empty() ? 0 : m_map.runs.back().Virt + m_map.runs.back().Bytes; }

  MpegCallback m_callback;
  void* m_userData;
  std::string m_fileName;
  int m_fd = -1;
  uint64_t m_fileSize = 0;
  MpegStreamWindow m_window;
  MpegFileInfo m_info{};
  bool m_selected = false;
  bool m_measured = false;
  bool m_opened = false;
  bool m_done = false;
  bool m_ioError = false;
  uint8_t m_channelMode = MPEG_CHANNELS_BOTH;
  std::atomic<bool> m_abort{false};

  StreamMap m_map;

  // The background count: started by Select for a long stream without a
  // header frame, joined by Clear. The handle's thread decodes on the
  // provisional map (m_estimated) until it takes the count (TakeCount).
  std::thread m_counter;
  std::atomic<bool> m_stopCount{false};
  // The count's start, held back while a play starts (kCountAfterSeconds).
  std::mutex m_countGateMutex;
  std::condition_variable m_countGate;
  bool m_countGo = false;                 // guarded by m_countGateMutex
  bool m_countReleased = false;           // handle's thread: ReleaseCount was called
  std::atomic<bool> m_countReady{false};  // m_countResult holds the count
  bool m_estimated = false;
  // Guards m_reported and m_countResult (the counting thread writes them).
  std::mutex m_reportMutex;
  MpegFileInfo m_reported{};  // what Info gives
  StreamMap m_countResult;

  // Decoding.
  std::unique_ptr<mpg123_handle, Mpg123Free> m_mh;
  std::unique_ptr<syn123_handle, Syn123Free> m_resampler;
  uint32_t m_decodeRate = 0;
  uint64_t m_samplePos = 0;    // output samples delivered (the timeline)
  uint64_t m_discard = 0;      // output samples still to drop after a seek
  // Decoded samples that go through resampling, dropping or folding first.
  std::vector<int16_t> m_scratch;
  std::vector<float> m_floatIn, m_floatOut;
  std::vector<int16_t> m_resampled;
  std::vector<int16_t> m_pending;  // output frames made, not delivered yet
  size_t m_pendingAt = 0;          // first undelivered sample in m_pending

  // The reader's view of the stream.
  uint64_t m_streamPos = 0;
  size_t m_run = 0;
  std::unique_ptr<uint8_t[]> m_buffer;
  uint64_t m_bufferStart = 0;
  size_t m_bufferFill = 0;
};

mpg123_ssize_t Decoder::StreamRead(void* buffer, size_t bytes) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  const uint64_t total = ViewBytes();
  while (done < bytes && m_streamPos < total) {
    if (m_streamPos >= m_bufferStart && m_streamPos < m_bufferStart + m_bufferFill) {
      const size_t at = static_cast<size_t>(m_streamPos - m_bufferStart);
      const size_t n = std::min(bytes - done, m_bufferFill - at);
      std::memcpy(out + done, m_buffer.get() + at, n);
      done += n;
      m_streamPos += n;
      continue;
    }
    // The run that holds the position: usually the one in hand or the next.
    if (m_run >= m_map.runs.size() || m_streamPos < m_map.runs[m_run].Virt ||
        m_streamPos >= m_map.runs[m_run].Virt + m_map.runs[m_run].Bytes) {
      auto it = std::upper_bound(m_map.runs.begin(), m_map.runs.end(), m_streamPos,
                                 [](uint64_t v, const Run& r) { return v < r.Virt; });
      m_run = static_cast<size_t>(it - m_map.runs.begin()) - 1;
    }
    const Run& run = m_map.runs[m_run];
    const uint64_t inRun = m_streamPos - run.Virt;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReaderBuffer, run.Bytes - inRun));
    const ssize_t n = pread(m_fd, m_buffer.get(), want, static_cast<off_t>(run.File + inRun));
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
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(m_streamPos)
                                                                     : static_cast<int64_t>(ViewBytes());
  const int64_t target = base + offset;
  if (target < 0) return -1;
  m_streamPos = static_cast<uint64_t>(target);
  return static_cast<off_t>(target);
}

void Decoder::FreeBuffers() {
  m_scratch = {};
  m_resampled = {};
  m_floatIn = {};
  m_floatOut = {};
  m_pending = {};
  m_pendingAt = 0;
}

void Decoder::Clear() {
  StopCount();
  m_mh.reset();
  m_resampler.reset();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_fileSize = 0;
  m_fileName.clear();
  m_window = MpegStreamWindow{};
  m_info = MpegFileInfo{};
  m_selected = m_measured = m_opened = m_done = m_ioError = false;
  m_map = StreamMap{};
  m_decodeRate = 0;
  m_samplePos = m_discard = 0;
  {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    m_reported = MpegFileInfo{};
    m_countResult = StreamMap{};
  }
  m_streamPos = 0;
  m_run = 0;
  m_buffer.reset();
  m_bufferFill = 0;
  FreeBuffers();
}

int32_t Decoder::Select(const char* name) {
  Clear();
  if (!name || !*name) return MPEG_ERR_OPEN;
  const std::string keep = name;
  auto fail = [&](int32_t code) {
    Clear();
    m_fileName = keep;
    return code;
  };
  m_fileName = keep;
  m_fd = open(name, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (m_fd < 0 || fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(MPEG_ERR_OPEN);
  m_fileSize = static_cast<uint64_t>(st.st_size);
  const int32_t located = LocateMpegStream(m_fd, m_fileSize, static_cast<uint64_t>(m_fileOffset),
                                           static_cast<uint64_t>(m_trailing), m_window);
  if (located != MPEG_OK) return fail(located);
  // What the first frame tells; the rest comes with the measurement.
  const MpegFrameHeader& h = m_window.First;
  m_info.Version = h.Version == 1 ? MPEG_VERSION_1 : MPEG_VERSION_2LSF;
  m_info.Lsf25 = h.Version == 25 ? 1 : 0;
  m_info.Layer = static_cast<uint32_t>(h.Layer);
  m_info.SampleRate = static_cast<uint32_t>(h.SampleRate);
  m_info.Channels = static_cast<uint32_t>(h.Channels);
  m_info.Mode = static_cast<uint8_t>(h.Mode);
  m_info.SamplesPerFrame = static_cast<uint32_t>(h.SamplesPerFrame);
  m_info.FrameDuration = h.SamplesPerFrame * 1000.0 / h.SampleRate;
  m_selected = true;
  // A probe (no callback) asks only whether there is a stream.
  if (!m_callback) return MPEG_OK;
  if (const int32_t rc = Measure(m_exact, m_measuredCallback != nullptr)) return fail(rc);
  // The callback sees the estimate before the count can end.
  m_callback(0, m_userData);
  if (!m_estimated || StartCount()) return MPEG_OK;
  // No thread for the count: it is made here.
  if (const int32_t rc = Measure(true, false)) return fail(rc);
  m_callback(0, m_userData);
  return MPEG_OK;
}

// The background count. The counting thread reads the file through its own
// reader and touches only the guarded result, the stop flag and the
// measured callback; the window, descriptor and size stay as they are until
// StopCount has joined it.
bool Decoder::StartCount() {
  m_stopCount.store(false, std::memory_order_relaxed);
  m_countReady.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(m_countGateMutex);
    m_countGo = false;
  }
  m_countReleased = false;
  try {
    m_counter = std::thread([this, info = m_info] {
      // The decode, the device and the program come first: the count is
      // not waited for (a seek that needs it makes its own).
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kCountNice);
      {
        std::unique_lock<std::mutex> lock(m_countGateMutex);
        m_countGate.wait_for(lock, kCountHoldBack, [this] { return m_countGo; });
      }
      CountAndReport(info, m_stopCount, false);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Handle's thread (or a stop): lets the held-back count start. Once per
// selection from Read, so the fill path takes the lock only once.
void Decoder::ReleaseCount() {
  m_countReleased = true;
  {
    std::lock_guard<std::mutex> lock(m_countGateMutex);
    m_countGo = true;
  }
  m_countGate.notify_all();
}

// Counting thread, or the handle's thread for a seek (WaitForCount): the
// count becomes what Info reports, the handle's thread takes it at its next
// call, and the measured callback hears of it. A count that fails or is
// stopped leaves the estimate: the decoder then plays on the provisional map
// to the stream's end.
void Decoder::CountAndReport(MpegFileInfo info, const std::atomic<bool>& halt, bool split) {
  StreamMap map;
  try {
    MpegFileReader r(m_fd, m_fileSize);
    if (CountStream(m_fd, m_fileSize, m_window, r, map, halt, split) != MPEG_OK) return;
    DescribeStream(m_window, map, info);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (info.Samples == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    m_countResult = std::move(map);
    m_reported = info;
  }
  m_countReady.store(true, std::memory_order_release);
  if (m_measuredCallback) m_measuredCallback(0, m_measuredData);
}

void Decoder::StopCount() {
  m_stopCount.store(true, std::memory_order_relaxed);
  ReleaseCount();
  if (m_counter.joinable()) m_counter.join();
  m_countReady.store(false, std::memory_order_relaxed);
  m_estimated = false;
}

// A seek on the provisional map needs the count (the frame's place in the
// file). When it is not there yet, the background count is stopped and the
// count made here at once, as the selection made it before it was moved
// into the background.
void Decoder::WaitForCount() {
  if (!m_estimated || m_countReady.load(std::memory_order_acquire)) return;
  m_stopCount.store(true, std::memory_order_relaxed);
  ReleaseCount();
  if (m_counter.joinable()) m_counter.join();
  if (m_countReady.load(std::memory_order_acquire)) return;
  const std::atomic<bool> go{false};
  CountAndReport(m_info, go, true);
}

// Handle's thread: takes the count once it is there. The decoder goes on
// where it is when it has read only bytes the count's view starts with (the
// same frames, in the same places); when it has gone further (the count left
// out damage or junk it met), it starts again on the new view at the same
// sample. It never waits: the count is taken only once it is there, and
// not while another thread reads the report (the next call takes it)
// unless surely (a seek, which has waited for the count already).
int32_t Decoder::TakeCount(bool surely) {
  if (!m_estimated || !m_countReady.load(std::memory_order_acquire)) return MPEG_OK;
  {
    std::unique_lock<std::mutex> lock(m_reportMutex, std::defer_lock);
    if (surely) {
      lock.lock();
    } else {
      lock.try_lock();
    }
    if (!lock.owns_lock()) return MPEG_OK;
    m_map = std::move(m_countResult);
    // Position's divisor, read by other threads, stays as it is.
    TakeCountedFields(m_info, m_reported);
  }
  m_estimated = false;
  if (!m_opened || !m_mh) return MPEG_OK;
  const Run& first = m_map.runs.front();
  m_bufferFill = 0;
  m_run = 0;
  if (first.File == m_window.Offset && m_streamPos <= first.Bytes && m_samplePos <= m_info.Samples) {
    mpg123_set_filesize(m_mh.get(), static_cast<off_t>(ViewBytes()));
    if (!m_map.index.empty() && mpg123_set_index(m_mh.get(), m_map.index.data(), static_cast<off_t>(kIndexStep),
                                                 m_map.index.size()) != MPG123_OK)
      return MPEG_ERR_NOMEM;
    if (m_samplePos >= m_info.Samples) m_done = true;
    return MPEG_OK;
  }
  m_mh.reset();
  if (const int32_t rc = StartDecoder()) return rc;
  return SeekSample(m_samplePos) == MPEG_OK ? MPEG_OK : MPEG_ERR_SEEK;
}

void Decoder::Report() {
  std::lock_guard<std::mutex> lock(m_reportMutex);
  m_reported = m_info;
}

// The frames of h's stream in eight windows spread over [begin, end) (all
// of a short stretch).
struct FrameSample {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  bool whole = false;
  bool varies = false;  // their bit rates differ
};
FrameSample SampleFrames(MpegFileReader& r, uint64_t begin, uint64_t end, const MpegFrameHeader& h) {
  constexpr int kSamples = 8;
  const uint64_t span = end - begin;
  FrameSample s;
  s.whole = span <= kSamples * kSampleWindow;
  int bitRate = -1;
  for (int k = 0; k < (s.whole ? 1 : kSamples); ++k) {
    const uint64_t at = s.whole ? begin : begin + (span - kSampleWindow) * static_cast<uint64_t>(k) / (kSamples - 1);
    MpegFrameScanner scan(r, at, s.whole ? end : at + kSampleWindow);
    MpegScannedFrame f;
    while (scan.Next(f)) {
      if (!SameMpegStream(f.Header, h) || f.InfoFrame) continue;
      ++s.frames;
      s.bytes += f.Bytes;
      if (bitRate < 0) bitRate = f.Header.BitRate;
      s.varies = s.varies || f.Header.BitRate != bitRate;
    }
  }
  return s;
}

// The header's frame count is taken when its byte count (or, for constant
// frames, the stream's size) fits the stream, the average bit rate it
// implies is one the layer has, and it matches the frames found in eight
// samples spread over the stream (all of a short stream): a count of 100
// for thousands of frames, or one that a joined or cut file no longer fits,
// is not.
bool Decoder::HeaderAgrees(MpegFileReader& r) const {
  const MpegStreamWindow& w = m_window;
  const MpegFrameHeader& h = w.First;
  if (!w.HeaderFrame() || !w.HasFrames || w.HeaderFrames == 0) return false;
  // Frames of varying size are taken on their count only with the byte
  // count beside it: samples cannot tell a stream that was lengthened.
  const bool constant = w.Xing && !w.XingVbr;
  if (!constant && !w.HasBytes) return false;
  const uint64_t slack = 4 * static_cast<uint64_t>(w.FirstBytes);
  const uint64_t bytes = w.HasBytes ? w.HeaderBytes : w.Bytes;
  if (bytes > w.Bytes + slack || w.Bytes > bytes + slack) return false;
  const uint64_t begin = w.Offset + w.FirstBytes, end = w.Offset + w.Bytes, span = end - begin;
  if (!h.FreeFormat) {
    const double kbps = static_cast<double>(span) * 8 * h.SampleRate / (static_cast<double>(w.HeaderFrames) * h.SamplesPerFrame) / 1000;
    const int low = h.Version == 1 ? 32 : 8, high = h.Version != 1 ? (h.Layer == 1 ? 256 : 160) : h.Layer == 1 ? 448 : h.Layer == 2 ? 384 : 320;
    if (kbps < low * 0.9 || kbps > high * 1.1) return false;
  }
  const FrameSample sample = SampleFrames(r, begin, end, h);
  const bool whole = sample.whole;
  const uint64_t frames = sample.frames, frameBytes = sample.bytes;
  if (frames == 0) return false;
  if (whole) return w.HeaderFrames <= frames + 2 && frames <= w.HeaderFrames + 2;
  const double expected = static_cast<double>(span) * static_cast<double>(frames) / static_cast<double>(frameBytes);
  // Constant frames (Info) leave only padding to chance; varying ones
  // differ from place to place.
  const double tolerance = constant ? 0.005 : 0.25;
  return std::fabs(static_cast<double>(w.HeaderFrames) - expected) <= expected * tolerance + 2;
}

// The count of a stretch of the stream: its audio frames in runs of the file
// and in parts of one sample rate, and each frame's size (for the seek
// index, numbered once a stretch counted apart is joined on).
struct Tally {
  std::vector<Run> runs;
  std::vector<Segment> segments;
  std::vector<uint16_t> sizes;
  uint64_t bytes = 0;
  int bitRate = -1;
  bool varies = false;

  void Add(const MpegScannedFrame& f) {
    const MpegFrameHeader& h = f.Header;
    const uint64_t virt = bytes;
    if (!runs.empty() && runs.back().File + runs.back().Bytes == f.Offset) {
      runs.back().Bytes += f.Bytes;
    } else {
      runs.push_back({virt, f.Offset, f.Bytes});
    }
    if (segments.empty() || segments.back().Rate != static_cast<uint32_t>(h.SampleRate) ||
        segments.back().Spf != static_cast<uint32_t>(h.SamplesPerFrame)) {
      Segment s;
      s.FirstFrame = sizes.size();
      s.Rate = static_cast<uint32_t>(h.SampleRate);
      s.Spf = static_cast<uint32_t>(h.SamplesPerFrame);
      segments.push_back(s);
    }
    ++segments.back().Frames;
    sizes.push_back(static_cast<uint16_t>(f.Bytes));
    if (bitRate < 0) bitRate = h.BitRate;
    if (h.BitRate != bitRate) varies = true;
    bytes += f.Bytes;
  }

  // The stretch that follows this one in the file (its first frame where
  // this one's walk stopped).
  void Append(Tally& later) {
    const uint64_t frames = sizes.size();
    for (Run r : later.runs) {
      r.Virt += bytes;
      if (!runs.empty() && runs.back().File + runs.back().Bytes == r.File) {
        runs.back().Bytes += r.Bytes;
      } else {
        runs.push_back(r);
      }
    }
    for (Segment s : later.segments) {
      s.FirstFrame += frames;
      if (!segments.empty() && segments.back().Rate == s.Rate && segments.back().Spf == s.Spf) {
        segments.back().Frames += s.Frames;
      } else {
        segments.push_back(s);
      }
    }
    sizes.insert(sizes.end(), later.sizes.begin(), later.sizes.end());
    if (bitRate < 0) bitRate = later.bitRate;
    varies = varies || later.varies || (later.bitRate >= 0 && later.bitRate != bitRate);
    bytes += later.bytes;
  }
};

// Walks on into t until the data ends or a frame starts at or behind stop;
// that frame stays in f (held) for the walk to go on with. Returns its
// offset, or end (also when told to stop).
uint64_t Walk(MpegFrameScanner& scan, uint64_t end, uint64_t stop, Tally& t, MpegScannedFrame& f, bool& held,
              const std::atomic<bool>& halt) {
  for (;;) {
    if (halt.load(std::memory_order_relaxed)) return end;
    if (!held && !scan.Next(f)) return end;
    held = true;
    if (f.Offset >= stop) return f.Offset;
    if (!f.InfoFrame) t.Add(f);
    held = false;
  }
}

// One pass over the stream: every frame, runs of the file without damage,
// parts of one sample rate, and the seek index. A long stream is counted in
// two halves at once, the second from the first frame found behind its
// middle; the halves are joined when the first one's walk arrives at that
// very frame (else the first walk goes on to the end): the result is the
// single walk's, in about half the time when a second core is free. (The
// copy of the file out of the page cache is the cost: 13 ms for 53 MB.)
// Any thread; halt (set by another) ends it early with MPEG_ERR_ABORTED.
// Without split, one walk does it all (a count in the background leaves the
// other core to the decode).
int32_t CountStream(int fd, uint64_t fileSize, const MpegStreamWindow& w, MpegFileReader& r, StreamMap& m,
                    const std::atomic<bool>& halt, bool split) {
  m = StreamMap{};
  const uint64_t begin = w.Offset, end = w.Offset + w.Bytes;
  Tally t;
  try {
    Tally later;
    uint64_t joinAt = 0;  // the second half's first frame; 0: none
    bool laterFailed = true;
    const uint64_t middle = begin + w.Bytes / 2;
    std::thread helper;
    if (split && w.Bytes >= kSplitCount && std::thread::hardware_concurrency() >= 2) {
      try {
        helper = std::thread([&] {
          try {
            MpegFileReader own(fd, fileSize);
            MpegFrameScanner scan(own, middle, end);
            MpegScannedFrame f;
            bool held = scan.Next(f);
            if (!held) return;
            joinAt = f.Offset;
            Walk(scan, end, end, later, f, held, halt);
            laterFailed = own.Failed();
          } catch (const std::bad_alloc&) {
            laterFailed = true;
          }
        });
      } catch (const std::system_error&) {
        // No thread: one walk does it all.
      }
    }
    MpegFrameScanner scan(r, begin, end);
    MpegScannedFrame f;
    bool held = false;
    uint64_t at = Walk(scan, end, helper.joinable() ? middle : end, t, f, held, halt);
    if (helper.joinable()) {
      helper.join();
      if (at < end && !laterFailed && joinAt != 0 && at < joinAt) at = Walk(scan, end, joinAt, t, f, held, halt);
      if (at < end && !laterFailed && at == joinAt) {
        t.Append(later);
      } else if (at < end) {
        Walk(scan, end, end, t, f, held, halt);
      }
    }
    if (halt.load(std::memory_order_relaxed)) return MPEG_ERR_ABORTED;
    m.runs = std::move(t.runs);
    m.segments = std::move(t.segments);
    m.index.reserve(t.sizes.size() / kIndexStep + 1);
    uint64_t virt = 0;
    for (size_t k = 0; k < t.sizes.size(); ++k) {
      if (k % kIndexStep == 0) m.index.push_back(static_cast<off_t>(virt));
      virt += t.sizes[k];
    }
  } catch (const std::bad_alloc&) {
    return MPEG_ERR_NOMEM;
  }
  if (r.Failed()) return MPEG_ERR_READ;
  if (t.sizes.empty()) return MPEG_ERR_NOSTREAM;
  m.audioBytes = t.bytes;
  m.varies = t.varies;
  m.counted = true;
  return MPEG_OK;
}

// background: a stream that has to be counted may be counted by a thread of
// its own (StartCount, once the caller was told of the estimate), when it is
// long and no header frame leads it (the delay and padding a header names
// need the frame count to be cut).
int32_t Decoder::Measure(bool count, bool background) {
  StopCount();
  MpegFileReader r(m_fd, m_fileSize);
  const MpegStreamWindow& w = m_window;
  m_map.counted = false;
  if (!count && HeaderAgrees(r)) {
    // The header's count; the decoder sees everything behind the header.
    Segment s;
    s.Frames = w.HeaderFrames;
    s.Rate = static_cast<uint32_t>(w.First.SampleRate);
    s.Spf = static_cast<uint32_t>(w.First.SamplesPerFrame);
    m_map.segments.assign(1, s);
    m_map.runs.assign(1, Run{0, w.Offset + w.FirstBytes, w.Bytes - w.FirstBytes});
    m_map.index.clear();
    const uint64_t bytes = w.HasBytes && w.HeaderBytes > w.FirstBytes ? w.HeaderBytes : w.Bytes;
    m_map.audioBytes = bytes - w.FirstBytes;
    m_map.varies = w.XingVbr || w.Vbri;
  } else if (background && !w.HeaderFrame() && w.Bytes >= kBackgroundCount && Estimate(r)) {
    m_measured = true;
    return MPEG_OK;
  } else {
    StreamMap map;
    const std::atomic<bool> go{false};
    const int32_t rc = CountStream(m_fd, m_fileSize, w, r, map, go, true);
    if (rc != MPEG_OK) return rc;
    m_map = std::move(map);
  }
  DescribeStream(w, m_map, m_info);
  if (m_info.Samples == 0) return MPEG_ERR_NOSTREAM;
  m_measured = true;
  Report();
  return MPEG_OK;
}

// The provisional map while the frames are counted: the decoder is shown the
// whole stream and plays it to its end (the timeline is open-ended); the
// length reported is the stream's size over the average frame size in eight
// windows of it. False when the windows hold no frame of the stream.
bool Decoder::Estimate(MpegFileReader& r) {
  const MpegStreamWindow& w = m_window;
  const MpegFrameHeader& h = w.First;
  const FrameSample sample = SampleFrames(r, w.Offset, w.Offset + w.Bytes, h);
  if (sample.frames == 0 || r.Failed()) return false;
  const uint64_t frames = static_cast<uint64_t>(std::llround(
      static_cast<double>(w.Bytes) * static_cast<double>(sample.frames) / static_cast<double>(sample.bytes)));
  const auto spf = static_cast<uint32_t>(h.SamplesPerFrame), rate = static_cast<uint32_t>(h.SampleRate);
  StreamMap map;
  map.runs.assign(1, Run{0, w.Offset, w.Bytes});
  Segment s;
  s.Rate = rate;
  s.Spf = spf;
  s.Frames = kOpenEnded / spf;
  s.OutCount = s.Frames * spf;
  map.segments.assign(1, s);
  map.outRate = rate;
  map.audioBytes = w.Bytes;
  map.varies = sample.varies;
  m_map = std::move(map);
  MpegFileInfo& i = m_info;
  i.SampleRate = rate;
  i.SamplesPerFrame = spf;
  i.FrameDuration = spf * 1000.0 / rate;
  i.StreamOffset = w.Offset;
  i.StreamBytes = w.Bytes;
  i.EncoderDelay = i.EncoderPadding = 0;
  i.Vbr = sample.varies ? 1 : 0;
  i.LengthSource = MPEG_LENGTH_ESTIMATE;
  i.Samples = kOpenEnded;
  MpegFileInfo reported = i;
  reported.Samples = frames * spf;
  reported.Frames = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  reported.Length = static_cast<uint32_t>(std::min<uint64_t>((reported.Samples * 1000 + rate / 2) / rate, UINT32_MAX));
  reported.BitRate = sample.varies || h.FreeFormat
                         ? static_cast<uint32_t>(std::lround(static_cast<double>(sample.bytes) * 8 * rate /
                                                             (static_cast<double>(sample.frames) * spf) / 1000))
                         : static_cast<uint32_t>(h.BitRate);
  {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    m_reported = reported;
  }
  m_estimated = true;
  return true;
}

// The stream's properties from its map.
void DescribeStream(const MpegStreamWindow& w, StreamMap& m, MpegFileInfo& i) {
  const Segment& first = m.segments.front();
  m.outRate = first.Rate;
  uint64_t out = 0, frames = 0;
  double seconds = 0;
  for (Segment& s : m.segments) {
    s.OutStart = out;
    const uint64_t samples = s.Frames * s.Spf;
    s.OutCount = s.Rate == m.outRate ? samples
                                     : static_cast<uint64_t>(std::max<off_t>(
                                           syn123_resample_total(s.Rate, m.outRate, static_cast<off_t>(samples)), 0));
    out += s.OutCount;
    frames += s.Frames;
    seconds += static_cast<double>(samples) / s.Rate;
  }
  // A Xing / Info header with a frame count means the encoder's delay is
  // cut at the start (and its padding at the end of a stream of one part),
  // as libmpg123 cuts them; the count itself may have been put aside.
  m.trimStart = 0;
  uint64_t end = out;
  if (w.Xing && w.HasFrames) {
    const uint64_t delay = w.HasLame ? w.LameDelay : 0;
    const uint64_t padding = w.HasLame ? w.LamePadding : 0;
    m.trimStart = delay + kDecoderDelay;
    const uint64_t frameEnd = first.Frames * first.Spf + kDecoderDelay;
    if (m.segments.size() == 1) end = std::min(end, frameEnd - std::min(padding, frameEnd));
  }
  i.SampleRate = m.outRate;
  i.SamplesPerFrame = first.Spf;
  i.FrameDuration = first.Spf * 1000.0 / first.Rate;
  i.StreamOffset = w.Offset;
  i.StreamBytes = w.Bytes;
  i.EncoderDelay = w.HasLame ? w.LameDelay : 0;
  i.EncoderPadding = w.HasLame ? w.LamePadding : 0;
  i.Samples = end > m.trimStart ? end - m.trimStart : 0;
  i.Frames = static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
  i.Length = static_cast<uint32_t>(std::min<uint64_t>((i.Samples * 1000 + m.outRate / 2) / m.outRate, UINT32_MAX));
  i.LengthSource = m.counted ? MPEG_LENGTH_SCAN : w.Vbri ? MPEG_LENGTH_VBRI : MPEG_LENGTH_XING;
  i.Vbr = m.varies ? 1 : 0;
  if (m.varies || w.First.FreeFormat) {
    i.BitRate =
        seconds > 0 ? static_cast<uint32_t>(std::lround(static_cast<double>(m.audioBytes) * 8 / seconds / 1000)) : 0;
  } else {
    i.BitRate = static_cast<uint32_t>(w.First.BitRate);
  }
}

int32_t Decoder::Scan() {
  if (!m_selected) return MPEG_ERR_NOFILE;
  // A count under way is the scan: it is waited for.
  WaitForCount();
  if (const int32_t rc = TakeCount(true)) return rc;
  if (m_map.counted) {
    if (m_callback) m_callback(0, m_userData);
    return MPEG_OK;
  }
  if (const int32_t rc = Measure(true, false)) return rc;
  m_samplePos = std::min<uint64_t>(m_samplePos, uint64_t{m_info.Samples});
  if (m_opened) {
    // The view changed with the map: the decoder starts on the new one.
    m_mh.reset();
    if (const int32_t rc = StartDecoder()) return rc;
    if (SeekSample(m_samplePos) != MPEG_OK) return MPEG_ERR_SEEK;
  }
  if (m_callback) m_callback(0, m_userData);
  return MPEG_OK;
}

// libmpg123 on the view: every sample rate allowed (a part at another rate
// is resampled here), the first part's channel count (libmpg123 converts
// the others), no gapless cutting and no stop at a format change.
int32_t Decoder::StartDecoder() {
  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, Mpg123Free> mh(mpg123_new(nullptr, &err));
  if (!mh) return MPEG_ERR_NOMEM;
  if (!m_buffer) m_buffer.reset(new (std::nothrow) uint8_t[kReaderBuffer]);
  if (!m_buffer) return MPEG_ERR_NOMEM;
  mpg123_param(mh.get(), MPG123_FLAGS,
               MPG123_QUIET | MPG123_SKIP_ID3V2 | MPG123_NO_PEEK_END | MPG123_FORCE_SEEKABLE |
                   (m_info.Channels == 1 ? MPG123_MONO_MIX : 0),
               0);
  mpg123_param(mh.get(), MPG123_RESYNC_LIMIT, -1, 0);
  mpg123_format_none(mh.get());
  for (const long rate : kRates)
    mpg123_format(mh.get(), rate, m_info.Channels == 2 ? MPG123_STEREO : MPG123_MONO, MPG123_ENC_SIGNED_16);
  m_streamPos = 0;
  m_bufferFill = 0;
  m_run = 0;
  m_ioError = false;
  if (mpg123_replace_reader_handle(mh.get(), ReadCallback, SeekCallback, nullptr) != MPG123_OK ||
      mpg123_open_handle(mh.get(), this) != MPG123_OK ||
      mpg123_set_filesize(mh.get(), static_cast<off_t>(ViewBytes())) != MPG123_OK)
    return m_ioError ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
  if (!m_map.index.empty() &&
      mpg123_set_index(mh.get(), m_map.index.data(), static_cast<off_t>(kIndexStep), m_map.index.size()) != MPG123_OK)
    return MPEG_ERR_NOMEM;
  m_decodeRate = 0;
  m_resampler.reset();
  m_mh = std::move(mh);
  return MPEG_OK;
}

// A new format from libmpg123 (the first, or a part at another rate).
bool Decoder::FormatChanged() {
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(m_mh.get(), &rate, &channels, &encoding) != MPG123_OK ||
      channels != static_cast<int>(m_info.Channels) || encoding != MPG123_ENC_SIGNED_16)
    return false;
  m_decodeRate = static_cast<uint32_t>(rate);
  return SetupResampler();
}

// A resampler from the decoder's rate to the output rate, with no history;
// none when the rates agree.
bool Decoder::SetupResampler() {
  m_resampler.reset();
  if (m_decodeRate == 0 || m_decodeRate == m_map.outRate) return true;
  int err = 0;
  const int channels = static_cast<int>(m_info.Channels);
  m_resampler.reset(syn123_new(m_map.outRate, channels, MPG123_ENC_FLOAT_32, 0, &err));
  return m_resampler &&
         syn123_setup_resample(m_resampler.get(), m_decodeRate, m_map.outRate, channels, 0, 0) == SYN123_OK;
}

int32_t Decoder::SeekSample(uint64_t sample) {
  if (m_estimated && sample > 0) {
    WaitForCount();
    if (const int32_t rc = TakeCount(true)) return rc;
    // Without a count (it failed), libmpg123 walks the frames to the one asked.
  }
  sample = std::min<uint64_t>(sample, uint64_t{m_info.Samples});
  m_samplePos = sample;
  m_pending.clear();
  m_pendingAt = 0;
  m_discard = 0;
  m_done = sample >= m_info.Samples;
  if (m_done) return MPEG_OK;
  // The segment and frame that hold the sample, and how far into it.
  const uint64_t u = sample + m_map.trimStart;
  auto it = std::upper_bound(m_map.segments.begin(), m_map.segments.end(), u,
                             [](uint64_t v, const Segment& s) { return v < s.OutStart; });
  const Segment& s = *(it == m_map.segments.begin() ? it : it - 1);
  const uint64_t within = u - s.OutStart;
  uint64_t frame, skip;
  if (s.Rate == m_map.outRate) {
    frame = s.FirstFrame + within / s.Spf;
    skip = within % s.Spf;
  } else {
    const uint64_t native = within * s.Rate / m_map.outRate;
    frame = s.FirstFrame + native / s.Spf;
    const off_t before =
        syn123_resample_total(s.Rate, m_map.outRate, static_cast<off_t>((frame - s.FirstFrame) * s.Spf));
    skip = within - std::min<uint64_t>(within, static_cast<uint64_t>(std::max<off_t>(before, 0)));
  }
  m_ioError = false;
  if (mpg123_seek_frame(m_mh.get(), static_cast<off_t>(frame), SEEK_SET) < 0)
    return m_ioError ? MPEG_ERR_READ : MPEG_ERR_SEEK;
  // The resampler starts afresh at the frame.
  if (m_resampler && !SetupResampler()) return MPEG_ERR_NOMEM;
  m_discard = skip;
  return MPEG_OK;
}

int32_t Decoder::SetPosition(int32_t frame) {
  if (!m_selected) return MPEG_ERR_NOFILE;
  if (frame < 0) return MPEG_ERR_PARAM;
  if (const int32_t rc = EnsureMeasured()) return rc;
  if (const int32_t rc = TakeCount()) return rc;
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
  if (const int32_t rc = EnsureMeasured()) return rc;
  if (const int32_t rc = TakeCount()) return rc;
  if (const int32_t rc = StartDecoder()) return rc;
  m_opened = true;
  const int32_t rc = SeekSample(m_samplePos);
  if (rc != MPEG_OK) {
    m_opened = false;
    m_mh.reset();
  }
  return rc;
}

// Decoded frames of the decoder's format: resampled, dropped while a seek
// asks, folded to the output channels, into m_pending.
void Decoder::Process(const int16_t* in, size_t frames) {
  const size_t ch = m_info.Channels;
  const size_t out = static_cast<size_t>(OutChannels());
  const int16_t* src = in;
  size_t n = frames;
  if (m_resampler) {
    const size_t most = syn123_resample_count(m_decodeRate, m_map.outRate, frames);
    m_floatIn.resize(frames * ch);
    m_floatOut.resize((most + 1) * ch);
    for (size_t k = 0; k < frames * ch; ++k) m_floatIn[k] = in[k] / 32768.0f;
    n = syn123_resample(m_resampler.get(), m_floatOut.data(), m_floatIn.data(), frames);
    m_resampled.resize(n * ch);
    for (size_t k = 0; k < n * ch; ++k)
      m_resampled[k] = static_cast<int16_t>(std::clamp(std::lround(m_floatOut[k] * 32768.0f), -32768L, 32767L));
    src = m_resampled.data();
  }
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(m_discard, n));
  m_discard -= drop;
  src += drop * ch;
  n -= drop;
  if (m_pendingAt >= m_pending.size()) {
    m_pending.clear();
    m_pendingAt = 0;
  }
  const size_t at = m_pending.size();
  m_pending.resize(at + n * out);
  int16_t* dst = m_pending.data() + at;
  if (out == ch) {
    std::memcpy(dst, src, n * ch * 2);
  } else {
    for (size_t k = 0; k < n; ++k) {
      const int l = src[2 * k], r = src[2 * k + 1];
      dst[k] = static_cast<int16_t>(m_channelMode == MPEG_CHANNELS_RIGHT     ? r
                                    : m_channelMode == MPEG_CHANNELS_DOWNMIX ? (l + r) >> 1
                                                                             : l);
    }
  }
}

int32_t Decoder::Read(void* buffer, int32_t count) {
  m_abort.store(false, std::memory_order_relaxed);
  if (!m_selected) return -MPEG_ERR_NOFILE;
  if (!m_opened) return -MPEG_ERR_NOTOPEN;
  if (!buffer || count < 0) return -MPEG_ERR_PARAM;
  if (const int32_t rc = TakeCount()) return -rc;
  const size_t out = static_cast<size_t>(OutChannels());
  const size_t frameBytes = 2 * out;
  const uint64_t left = m_info.Samples - std::min<uint64_t>(m_samplePos, uint64_t{m_info.Samples});
  const size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<size_t>(count) / frameBytes, left)) * frameBytes;
  auto* dst = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  int idle = 0;
  m_ioError = false;
  try {
    while (got < want) {
      // What an earlier piece made first.
      if (m_pendingAt < m_pending.size()) {
        const size_t n = std::min((m_pending.size() - m_pendingAt) / out, (want - got) / frameBytes);
        std::memcpy(dst + got, m_pending.data() + m_pendingAt, n * frameBytes);
        m_pendingAt += n * out;
        got += n * frameBytes;
        m_samplePos += n;
        continue;
      }
      if (m_done || m_abort.load(std::memory_order_acquire)) break;
      if (!m_mh) return -MPEG_ERR_NOTOPEN;
      const bool direct = !m_resampler && m_discard == 0 && out == m_info.Channels && m_decodeRate != 0;
      size_t n = 0;
      int rc;
      if (direct) {
        rc = mpg123_read(m_mh.get(), dst + got, std::min(kReadPiece, want - got), &n);
        n -= n % frameBytes;
        got += n;
        m_samplePos += n / frameBytes;
      } else {
        m_scratch.resize(std::max<size_t>(m_scratch.size(), kReadPiece / 2));
        rc = mpg123_read(m_mh.get(), reinterpret_cast<unsigned char*>(m_scratch.data()), kReadPiece, &n);
        if (n > 0) Process(m_scratch.data(), n / (2 * m_info.Channels));
      }
      if (rc == MPG123_NEW_FORMAT) {
        if (!FormatChanged()) m_done = true;
        continue;
      }
      if (m_ioError) return got > 0 ? static_cast<int32_t>(got) : -MPEG_ERR_READ;
      if (rc == MPG123_OK && n > 0) {
        idle = 0;
        continue;
      }
      // The end, or data that cannot be decoded any further: what came so
      // far is the stream. (A read that makes nothing is asked again a few
      // times: libmpg123 may have passed over a frame it could not use.)
      if (rc == MPG123_OK && ++idle < 16) continue;
      m_done = true;
    }
  } catch (const std::bad_alloc&) {
    return got > 0 ? static_cast<int32_t>(got) : -MPEG_ERR_NOMEM;
  }
  if (m_samplePos >= m_info.Samples) m_done = true;
  // The start of the play is out: a held-back count may begin.
  if (!m_countReleased && m_counter.joinable() &&
      (m_done || static_cast<double>(m_samplePos) >= kCountAfterSeconds * m_info.SampleRate))
    ReleaseCount();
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

MPEG_EXPORT int32_t mpeg_SetMeasuredCallback(MpegHandle h, MpegCallback callback, void* userData) {
  if (!h) return MPEG_ERR_HANDLE;
  D(h)->m_measuredCallback = callback;
  D(h)->m_measuredData = userData;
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
