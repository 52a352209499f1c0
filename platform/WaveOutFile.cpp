// The file device: everything that is played goes to a WAVE file, at
// real-time pace or as fast as it is fed. Data the device drops (pause,
// reset) before it was "heard" is taken out of the file again, so the file
// holds exactly what a listener would have heard. The sizes in the header
// are written when the device closes.
//
// The player opens the device anew for every slot it plays; within one run of
// the program a file device therefore continues the file it wrote before
// (when the format is the same), so the file holds the whole session.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

class FileBackend : public WaveOutBackend {
 public:
  FileBackend(std::string path, bool fast, int64_t failAfter)
      : path_(std::move(path)), fast_(fast), failAfter_(failAfter) {}
  ~FileBackend() override {
    if (file_) Close();
  }

  MMRESULT Open(const WAVEFORMATEX& format) override {
    format_ = format;
    written_ = 0;
    if (ContinueSessionFile()) {
      std::fseek(file_, kHeaderBytes + static_cast<long>(written_), SEEK_SET);
    } else {
      file_ = std::fopen(path_.c_str(), "wb+");
      if (!file_) return MMSYSERR_NODRIVER;
      if (!WriteHeader(0)) {
        std::fclose(file_);
        file_ = nullptr;
        return MMSYSERR_ERROR;
      }
    }
    {
      std::lock_guard lock(Session().mu);
      Session().formats[path_] = format;
    }
    clock_.Setup(format.nAvgBytesPerSec, format.nBlockAlign, fast_);
    return MMSYSERR_NOERROR;
  }

  long Write(const char* data, long bytes) override {
    if (Failed()) return -1;
    long n = clock_.Take(bytes);
    if (n > 0) {
      if (std::fwrite(data, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) {
        broken_ = true;
        return -1;
      }
      written_ += n;
    }
    return n;
  }

  long Delay() override { return Failed() ? -1 : clock_.Delay(); }

  long Drop() override {
    long dropped = clock_.Drop();
    if (dropped > 0 && file_) {
      written_ -= dropped;
      std::fseek(file_, kHeaderBytes + static_cast<long>(written_), SEEK_SET);
    }
    return dropped;
  }

  void Close() override {
    if (!file_) return;
    std::fflush(file_);
    int64_t data = written_;
    if (ftruncate(fileno(file_), kHeaderBytes + data) == 0 && (data & 1)) {
      // The data chunk is padded to an even size; the pad is not counted.
      std::fseek(file_, kHeaderBytes + static_cast<long>(data), SEEK_SET);
      std::fputc(0, file_);
    }
    WriteHeader(static_cast<uint32_t>(data));
    std::fclose(file_);
    file_ = nullptr;
  }

  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::chrono::microseconds maxWait, bool wantRoom) override {
    if (wantRoom) maxWait = std::min(maxWait, clock_.TimeToRoom());
    cv.wait_for(lock, maxWait);
  }

 private:
  // Reopens a file this process wrote before in the same format and takes
  // its data size from the header written at its close.
  bool ContinueSessionFile() {
    {
      std::lock_guard lock(Session().mu);
      auto it = Session().formats.find(path_);
      if (it == Session().formats.end() || !SameWaveFormat(it->second, format_)) return false;
    }
    file_ = std::fopen(path_.c_str(), "rb+");
    if (!file_) return false;
    unsigned char h[kHeaderBytes];
    if (std::fread(h, 1, sizeof(h), file_) != sizeof(h) || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 36, "data", 4) != 0) {
      std::fclose(file_);
      file_ = nullptr;
      return false;
    }
    written_ = static_cast<int64_t>(h[40]) | static_cast<int64_t>(h[41]) << 8 |
               static_cast<int64_t>(h[42]) << 16 | static_cast<int64_t>(h[43]) << 24;
    return true;
  }

  bool Failed() { return broken_ || (failAfter_ >= 0 && clock_.Heard() >= failAfter_); }

  bool WriteHeader(uint32_t dataBytes) {
    unsigned char h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, 36 + dataBytes + (dataBytes & 1));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, format_.wFormatTag);
    Put16(h + 22, format_.nChannels);
    Put32(h + 24, format_.nSamplesPerSec);
    Put32(h + 28, format_.nAvgBytesPerSec);
    Put16(h + 32, format_.nBlockAlign);
    Put16(h + 34, format_.wBitsPerSample);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, dataBytes);
    long pos = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    bool ok = std::fwrite(h, 1, sizeof(h), file_) == sizeof(h);
    if (pos > kHeaderBytes) std::fseek(file_, pos, SEEK_SET);
    return ok;
  }

  std::string path_;
  bool fast_;
  int64_t failAfter_;
  WAVEFORMATEX format_{};
  std::FILE* file_ = nullptr;
  PacedClock clock_;
  int64_t written_ = 0;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<WaveOutBackend> MakeFileBackend(const std::string& path, bool fast,
                                                int64_t failAfter) {
  return std::make_unique<FileBackend>(path, fast, failAfter);
}

}  // namespace cuewell::platform
