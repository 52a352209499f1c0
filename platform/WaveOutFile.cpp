// The file device: everything that is played goes to a WAVE file, at
// real-time pace or as fast as it is fed. Data the device drops (pause,
// reset) before it was "heard" is taken out of the file again, so the file
// holds exactly what a listener would have heard. The sizes in the header
// are written when the device closes. A pipe (a FIFO) gets the stream as it
// is heard, after a header with sizes of 0; it is written without blocking.
//
// The player opens the device anew for every slot it plays; within one run of
// the program a file device therefore continues the file it wrote before
// (when the format is the same), so the file holds the whole session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

constexpr long kHeaderBytes = 44;

void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Files this process has written, with their format: a later open of the same
// path continues that file instead of starting it again.
struct SessionFiles {
  std::mutex mu;
  std::map<std::string, WAVEFORMATEX> formats;
};
SessionFiles& Session() {
  static SessionFiles* files = new SessionFiles;
  return *files;
}

bool SameWaveFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return std::memcmp(&a, &b, sizeof(WAVEFORMATEX)) == 0;
}

std::string SystemError(const std::string& path, int err) {
  return "file:" + path + ": " + std::strerror(err);
}

// Writes all of data at offset (-1: at the current position of a pipe).
// Returns the bytes written; fewer when a pipe is full or on an error
// (errno tells which).
long WriteSome(int fd, const char* data, long bytes, int64_t offset) {
  long done = 0;
  while (done < bytes) {
    const ssize_t w = offset < 0 ? ::write(fd, data + done, static_cast<size_t>(bytes - done))
                                 : ::pwrite(fd, data + done, static_cast<size_t>(bytes - done),
                                            static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

class FileBackend : public WaveOutBackend {
 public:
  FileBackend(std::string path, bool fast, WaveOutTestFaults faults)
      : m_path(std::move(path)), m_fast(fast), m_faults(faults) {}
  ~FileBackend() override {
    if (m_fd >= 0) Close();
  }

  MMRESULT Open(const WAVEFORMATEX& format) override {
    m_format = format;
    m_written = 0;
    if (!ContinueSessionFile()) {
      // Non-blocking, so that a pipe nobody reads fills up and then takes
      // nothing (a stall the device layer reports) instead of blocking.
      m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
      if (m_fd < 0) {
        m_lastError = SystemError(m_path, errno);
        return MMSYSERR_NODRIVER;
      }
      struct stat st {};
      m_seekable = ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode);
      if ((m_seekable && ::ftruncate(m_fd, 0) != 0) || !WriteHeader(0)) {
        m_lastError = SystemError(m_path, errno);
        ::close(m_fd);
        m_fd = -1;
        return MMSYSERR_ERROR;
      }
    }
    {
      std::lock_guard lock(Session().mu);
      Session().formats[m_path] = format;
    }
    m_clock.Setup(format.nAvgBytesPerSec, format.nBlockAlign, m_fast);
    return MMSYSERR_NOERROR;
  }

  long Write(const char* data, long bytes) override {
    if (Failed()) return -1;
    if (m_faults.stallAfter >= 0) bytes = std::min<long>(bytes, std::max<int64_t>(m_faults.stallAfter - m_written, 0));
    bytes = std::min(bytes, m_clock.Room());
    bytes -= bytes % std::max<long>(m_format.nBlockAlign, 1);
    if (bytes <= 0) return 0;
    errno = 0;
    long n = WriteSome(m_fd, data, bytes, m_seekable ? kHeaderBytes + m_written : -1);
    if (n < bytes && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      m_lastError = SystemError(m_path, errno);
      m_broken = true;
      return -1;
    }
    // A pipe may take part of a frame; the rest follows with the next write.
    n -= n % std::max<long>(m_format.nBlockAlign, 1);
    m_written += m_clock.Take(n);
    return n;
  }

  long Delay() override { return Failed() ? -1 : m_clock.Delay(); }

  long Drop() override {
    long dropped = m_clock.Drop();
    // A pipe cannot take back what it was given.
    if (dropped > 0 && m_seekable) m_written -= dropped;
    return dropped;
  }

  long Rewind(long bytes) override {
    // A pipe cannot take back what it was given: it plays on to the end of
    // it, and what is written next follows.
    if (!m_seekable) return 0;
    const long n = m_clock.Rewind(bytes);
    m_written -= n;
    return n;
  }

  void Close() override {
    if (m_fd < 0) return;
    if (m_seekable) {
      int64_t data = m_written;
      if (::ftruncate(m_fd, kHeaderBytes + data) == 0 && (data & 1)) {
        // The data chunk is padded to an even size; the pad is not counted.
        const char pad = 0;
        WriteSome(m_fd, &pad, 1, kHeaderBytes + data);
      }
      WriteHeader(static_cast<uint32_t>(data));
    }
    ::close(m_fd);
    m_fd = -1;
  }

  std::chrono::microseconds Period() const override { return m_clock.Period(); }
  uint64_t Underruns() const override { return m_clock.Underruns(); }

 private:
  // Reopens a file this process wrote before in the same format and takes
  // its data size from the header written at its close.
  bool ContinueSessionFile() {
    {
      std::lock_guard lock(Session().mu);
      auto it = Session().formats.find(m_path);
      if (it == Session().formats.end() || !SameWaveFormat(it->second, m_format)) return false;
    }
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) return false;
    struct stat st {};
    unsigned char h[kHeaderBytes];
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(m_fd, h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h)) || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 36, "data", 4) != 0) {
      ::close(m_fd);
      m_fd = -1;
      return false;
    }
    m_seekable = true;
    m_written = static_cast<int64_t>(h[40]) | static_cast<int64_t>(h[41]) << 8 | static_cast<int64_t>(h[42]) << 16 |
                static_cast<int64_t>(h[43]) << 24;
    return true;
  }

  bool Failed() {
    if (m_broken) return true;
    if (m_faults.failAfter < 0 || m_clock.Heard() < m_faults.failAfter) return false;
    m_lastError = "file:" + m_path + ": the test device failed";
    return true;
  }

  bool WriteHeader(uint32_t dataBytes) {
    unsigned char h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, 36 + dataBytes + (dataBytes & 1));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, m_format.wFormatTag);
    Put16(h + 22, m_format.nChannels);
    Put32(h + 24, m_format.nSamplesPerSec);
    Put32(h + 28, m_format.nAvgBytesPerSec);
    Put16(h + 32, m_format.nBlockAlign);
    Put16(h + 34, m_format.wBitsPerSample);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, dataBytes);
    const char* p = reinterpret_cast<const char*>(h);
    // A pipe gets the header once, at the start; its sizes stay 0 (unknown).
    if (!m_seekable) return dataBytes != 0 || WriteSome(m_fd, p, kHeaderBytes, -1) == kHeaderBytes || errno == EAGAIN;
    return WriteSome(m_fd, p, kHeaderBytes, 0) == kHeaderBytes;
  }

  std::string m_path;
  bool m_fast;
  WaveOutTestFaults m_faults;
  WAVEFORMATEX m_format{};
  int m_fd = -1;
  bool m_seekable = true;
  PacedClock m_clock;
  int64_t m_written = 0;
  bool m_broken = false;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeFileBackend(const std::string& path, bool fast,
                                                WaveOutTestFaults faults) {
  return std::make_unique<FileBackend>(path, fast, faults);
}

}  // namespace cuewell::platform
