#pragma once
// The file source for what FFmpeg decodes beyond WAVE and MPEG: FLAC, Ogg
// Vorbis, Opus, AAC / ALAC in MP4 (.m4a), AIFF and the other formats of its
// extension list. Decoding runs in the module libcuewell_avfile.so
// (AVDecoder.h), opened at the first such file. The source delivers 16-bit
// PCM at the stream's rate, mono or stereo; the audio file component's PCM
// converter takes it to the chain's format like any other source's.
//
// Threads
//   Selecting a file (it opens at once), positioning and the chain state
//   operations run on the main thread while no fill runs (the audio file
//   component's lock). BufferLoad runs on the fill thread; AbortRead on any
//   thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/sources/AVDecoder.h"
#include "engine/sources/MMMPEG.h"  // TMMErrorEvent
#include "engine/sources/MMWave.h"

// Opens a decoder for the file through the module: null and the reason in
// error when the module cannot be loaded or the file not be played. Any
// thread.
std::unique_ptr<cuewell::av::Decoder> OpenAVDecoder(const std::string& fileName, std::string& error);

// Loads the decoder module (and libavformat / libavcodec with it: some
// hundred libraries, 100 to 400 ms on a loaded machine) on a thread of its
// own, so that the first such cart that plays does not wait for it. For a
// program that knows it will play such files (a bank holding one). Any
// thread; returns at once.
void WarmUpAVFileClass();

class TMMAVFile : public TMMCustomFile {
 public:
  explicit TMMAVFile(TMMComponent* owner = nullptr);
  ~TMMAVFile() override;

  static TMMAudioFileType ClassFileType() { return ftAVCodec; }
  static std::string ClassFilterString();
  static std::string ClassExtensions();
  // The name has an extension, and it is one of the class's (whole, any case).
  static bool ClassListsExtension(const std::string& fileName);
  // Main thread. A listed extension is taken when the module loads (the
  // load then names what is wrong with the file); a name without extension
  // only when the file decodes.
  static bool ClassCanOpen(const std::string& fileName);

  TMMAudioFileType FileType() const override { return ClassFileType(); }
  bool CanOpen(const std::string& fileName, void* = nullptr, int32_t = 0, void* = nullptr) const override {
    return ClassCanOpen(fileName);
  }
  std::string FilterString() const override { return ClassFilterString(); }
  std::string Extensions() const override { return ClassExtensions(); }

  // One codec frame of output (at least one sample frame).
  int32_t BlockBytes() const override;
  void SetTrailingHeader(int32_t) override {}
  int32_t TrailingHeader() const override { return 0; }
  bool IsEmpty() const override { return !m_decoder; }
  int32_t Time() const override;
  std::string FileName() const override { return m_fileName; }
  // Raises EMMAudioError "Cannot play NAME: reason" when the file does not
  // decode; the source is then empty.
  void SetFileName(const std::string& value) override;
  // Sample frames.
  int32_t RawPosition() const override;
  void SetRawPosition(int32_t value) override;
  int32_t Position() const override;
  void SetPosition(int32_t value) override;
  int32_t BitRate() const override;
  void AbortRead() override;
  // Exact length in sample frames; 0 when empty.
  int64_t Frames() const;
  std::string CodecName() const;

  void ChainStart() override;
  void ChainStop() override;
  // Fill thread.
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;

  TMMErrorEvent OnError;

 private:
  void Seek(int64_t frame);

  std::unique_ptr<cuewell::av::Decoder> m_decoder;
  std::string m_fileName;
  WAVEFORMATEX m_format{};
  std::atomic<bool> m_started{false};
};
