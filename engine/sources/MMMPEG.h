#pragma once
// MPEG audio files through the decoder library "MMMPEG32.DLL"
// (libmmmpeg32.so): the library binding (LoadMpegLibrary), the decoder object
// that wraps one decoder handle (TMMMpeg) and the MPEG file source
// (TMMMPEGFile) that the audio file component creates for MPEG files.
//
// Threads
//   Loading the library, selecting a file, opening and closing run on the
//   main thread while no fill runs (the audio file component's lock).
//   BufferLoad, and the decoder reset when looping, run on the fill thread.
//   The library's notification callback runs on the thread that called into
//   the library. AbortRead is the one call meant for another thread while a
//   read runs. A decoder that counts in the background
//   (MeasureInBackground) hears of the count from the library's counting
//   thread, which only posts a message: OnMeasured runs on the main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/MMObj.h"
#include "engine/sources/MMWave.h"
#include "plugins/abi/MpegApi.h"

enum TMpegVersion { v2LSF, v1 };
enum TSampleMode { smStereo, smJointStereo, smDualChannel, smSingleChannel };
enum TChannelMode { cmLeft, cmRight, cmBoth, cmDownMix };

// Fired when a fill fails; a handler that sets Handled lets the fill end
// with 4 bytes instead of raising.
using TMMErrorEvent = std::function<void(TMMDSPComponent* Sender, bool& Handled)>;

// Fill thread, inside a file source's catch block: asks onError, rethrows
// the error unless the handler took it, else ends the fill with 4 bytes of
// silence.
void HandleFillError(TMMDSPComponent* sender, const TMMErrorEvent& onError, PWaveHdr lpWaveHdr);

// True when the library is bound (loaded now if needed). A load failure
// shows "Unable to load MMMPEG32.DLL", a library older than version 25
// "Invalid Mpeg Decoder DLL version" (message boxes); the next call tries
// again. Main thread.
bool LoadMpegLibrary();

// LoadMpegLibrary without its message boxes, for a caller that has another
// way to play the file (the wave source's MPEG data). Main thread.
bool LoadMpegLibraryQuietly();

// The library name LoadMpegLibrary loads; a name with a folder loads only
// from that folder. For tests: change it, and unload the library, only while
// no decoder object exists.
void SetMpegLibraryName(const std::string& name);
void UnloadMpegLibrary();

// One decoder handle of the library. Selecting a file fixes the stream's
// properties and the output format (16-bit PCM at the stream's rate; one
// channel for a mono stream or a channel mode other than cmBoth) before
// SetFileName returns; OnChange (TMMObject) announces every change.
class TMMMpeg : public TMMObject {
 public:
  // Raises EMMMpegError "Unable to load MMMPEG32.DLL", or the library's text
  // when it cannot make a decoder.
  TMMMpeg();
  ~TMMMpeg() override;

  std::string FileName() const;
  // Closes the file if open, then selects name (an empty name forgets the
  // file). A library error raises EMMMpegError with its text; the decoder is
  // then without stream.
  void SetFileName(const std::string& name);
  bool Empty() const;

  TMpegVersion Version() const;
  int32_t Layer() const;
  TSampleMode Mode() const;
  int32_t BitRate() const;
  int32_t SampleRate() const;
  int32_t Frames() const;
  // Length in milliseconds.
  int32_t Time() const;
  double FrameDuration() const;
  const MpegFileInfo& Info() const { return m_info; }

  TChannelMode ChannelMode() const { return m_channelMode; }
  // Raises "Change to property while device was open" while opened.
  void SetChannelMode(TChannelMode value);
  // Main thread, before a file is selected: a long stream without a header
  // that gives its frames is then selected with an estimated length and
  // counted by the library in the background (when the library can); once
  // the count is there, Frames, Time and BitRate give it and OnMeasured
  // fires. Without it, SetFileName counts before it returns.
  void MeasureInBackground();
  // True while the length is an estimate.
  bool Estimated() const { return !Empty() && m_info.LengthSource == MPEG_LENGTH_ESTIMATE; }
  std::function<void(TMMMpeg* sender)> OnMeasured;
  int32_t TrailingHeader() const { return m_trailingHeader; }
  void SetTrailingHeader(int32_t value);
  bool Exactposition() const { return m_exactPosition; }
  void SetExactposition(bool value);

  // None while no stream is selected.
  const WAVEFORMATEX* OutputFormat() const { return Empty() ? nullptr : &m_format; }
  // Output bytes of one frame, a multiple of 4.
  int32_t BytesPerFrame() const;

  bool Opened() const { return m_opened; }
  void Open();
  void Close();
  void Reset();
  // Fill thread: bytes decoded, or a negative library code.
  int32_t Read(void* buffer, int32_t count);
  // Any thread.
  void Abort();
  bool Done() const;

  int32_t FramePosition() const;
  // Opened: the library is asked for frame f - 2 and the decoder warms up
  // on up to 10 frames until it stands at f.
  void SetFramePosition(int32_t frame);
  int32_t PositionMs() const;
  void SetPositionMs(int32_t ms);

  void SetDecryptCallback(void* callback, void* data);
  void SetDecryptMode(uint8_t mode);
  void ScanFile(int32_t a, int32_t b, int32_t c);
  void ScanFileEx(int32_t a, int32_t b);
  void EncryptFile(const std::string& name, int32_t a, int32_t b, int32_t c);
  bool ReadID3Tag(MpegID3Tag& tag);

 private:
  static void Notify(int32_t, void* self);
  static void CountDone(int32_t, void* self);
  void Measured();
  void MpegChanged();
  void Check(int32_t code, const std::string& suffix = {}) const;
  void RethrowFromCallback();

  MpegHandle m_handle = nullptr;
  int32_t m_trailingHeader = 0;
  bool m_exactPosition = false;
  TChannelMode m_channelMode = cmBoth;
  MpegFileInfo m_info{};
  WAVEFORMATEX m_format{};
  bool m_opened = false;
  std::exception_ptr m_callbackError;
  std::array<char, 9216> m_scratch{};
  class CountNews;
  std::unique_ptr<CountNews> m_countNews;  // set before a file is selected, kept
};

// Fill thread: one buffer of an opened decoder, as an MPEG file source
// delivers it: MoreBuffers stays false with the end of the stream unless the
// header loops, and then the decoder starts again. Returns true when it
// wrapped. A library error raises EMMMpegError with its text.
bool MpegSourceFill(TMMMpeg& mpeg, PWaveHdr lpWaveHdr, bool& MoreBuffers);

// The file source for MPEG files (layers 1 to 3, MPEG 1, 2 and 2.5, Antex
// .atx, MPEG data in RIFF WAVE).
class TMMMPEGFile : public TMMCustomFile {
 public:
  // Raises like TMMMpeg's constructor. A long file without a header that
  // gives its frames starts with an estimated length (Time); the count
  // follows in the background (OnLengthChanged).
  explicit TMMMPEGFile(TMMComponent* owner = nullptr);
  ~TMMMPEGFile() override;

  static TMMAudioFileType ClassFileType() { return ftMpeg; }
  static std::string ClassFilterString() { return "MPEG Files (*.mp?;*.atx)|*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx"; }
  static std::string ClassExtensions() { return "*.mp2;*.mp3;*.atx"; }
  // Main thread. The extension first (no file access), then the library:
  // a RIFF WAVE file is taken only with MPEG data in it, anything else by a
  // probe of the library.
  static bool ClassCanOpen(const std::string& fileName, void* decryptCallback = nullptr, int32_t decryptMode = 0,
                           void* decryptData = nullptr);

  TMMAudioFileType FileType() const override { return ClassFileType(); }
  bool CanOpen(const std::string& fileName, void* decryptCallback = nullptr, int32_t decryptMode = 0,
               void* decryptData = nullptr) const override {
    return ClassCanOpen(fileName, decryptCallback, decryptMode, decryptData);
  }
  std::string FilterString() const override { return ClassFilterString(); }
  std::string Extensions() const override { return ClassExtensions(); }

  int32_t BlockBytes() const override { return m_mpeg->BytesPerFrame(); }
  void SetTrailingHeader(int32_t value) override;
  // Main thread: the length changed from an estimate to the count.
  TMMNotifyEvent OnLengthChanged;
  int32_t TrailingHeader() const override { return m_mpeg->TrailingHeader(); }
  bool IsEmpty() const override { return m_mpeg->Empty(); }
  int32_t Time() const override { return m_mpeg->Time(); }
  std::string FileName() const override { return m_mpeg->FileName(); }
  void SetFileName(const std::string& value) override { m_mpeg->SetFileName(value); }
  int32_t RawPosition() const override { return m_mpeg->FramePosition(); }
  void SetRawPosition(int32_t value) override { m_mpeg->SetFramePosition(value); }
  int32_t Position() const override { return m_mpeg->PositionMs(); }
  void SetPosition(int32_t value) override { m_mpeg->SetPositionMs(value); }
  int32_t SampleRate() const override { return m_mpeg->SampleRate(); }
  int32_t BitRate() const override { return m_mpeg->BitRate(); }
  void AbortRead() override;

  TMpegVersion Version() const { return m_mpeg->Version(); }
  int32_t Layer() const { return m_mpeg->Layer(); }
  TSampleMode Mode() const { return m_mpeg->Mode(); }
  int32_t PlayBackRate() const { return m_mpeg->SampleRate(); }
  int32_t Frames() const { return m_mpeg->Frames(); }
  TChannelMode ChannelMode() const { return m_mpeg->ChannelMode(); }
  void SetChannelMode(TChannelMode value) { m_mpeg->SetChannelMode(value); }
  bool Exactposition() const { return m_mpeg->Exactposition(); }
  void SetExactposition(bool value) { m_mpeg->SetExactposition(value); }
  TMMMpeg& Mpeg() const { return *m_mpeg; }

  // The decoder operations (not used by the player).
  void SetDecryptCallback(void* callback, void* data) { m_mpeg->SetDecryptCallback(callback, data); }
  void SetDecryptMode(uint8_t mode) { m_mpeg->SetDecryptMode(mode); }
  void ScanFile(int32_t a, int32_t b, int32_t c) { m_mpeg->ScanFile(a, b, c); }
  void ScanFileEx(int32_t a, int32_t b) { m_mpeg->ScanFileEx(a, b); }
  void EncryptFile(const std::string& name, int32_t a, int32_t b, int32_t c) { m_mpeg->EncryptFile(name, a, b, c); }
  bool ReadID3Tag(MpegID3Tag& tag) { return m_mpeg->ReadID3Tag(tag); }

  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  // Fill thread.
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;

  TMMErrorEvent OnError;

 private:
  void MpegChanged();

  std::unique_ptr<TMMMpeg> m_mpeg;
  std::atomic<bool> m_opened{false};  // read by AbortRead on any thread
  bool m_started = false;
  int32_t m_savedRawPosition = 0;
};
