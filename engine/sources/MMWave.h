#pragma once
// File sources: the base of every per-format file source (TMMCustomFile), the
// wave object (one WAVE file seen as a positioned stream of sample frames,
// TMMWave) and the WAVE file source (TMMCustomWaveFile / TMMWaveFile).
//
// Threads
//   Loading a file, the time format, the I/O buffer size and the chain state
//   operations run on the main thread while the chain is stopped. BufferLoad
//   and BufferReady (reading, looping, recording) run on the thread that fills
//   buffers. The wave object has no lock of its own: whoever drives the source
//   serialises the fill against the main thread (the audio file component
//   with its lock, the mixer with its port lock). OnOpen and OnClose run on
//   the main thread: raised there at once, raised from the fill thread they
//   are posted and follow once the main thread handles its messages (the fill
//   never waits for the main thread, which may be waiting for the fill's
//   lock). OnLooping runs on the fill thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMObj.h"
#include "engine/core/MMWaveFormat.h"
#include "engine/core/uMMObsrv.h"
#include "engine/sources/MMWaveIO.h"

// ftAVCodec: the files libavformat / libavcodec decode (MMAVFile.h).
enum TMMAudioFileType { ftNone, ftWave, ftMpeg, ftWMA, ftVorbis, ftCDA, ftAVCodec };
enum TMMMode { mMono, mStereo, mMultiChannel };

using TMMNotifyEvent = std::function<void(TMMDSPComponent* Sender)>;

// The first test of every file class's CanOpen: true when the name has no
// extension (the text from its last "." on, within the last path element) or
// when that extension, upper-cased, occurs in the upper-cased list.
bool FileExtensionListed(const std::string& fileName, const std::string& extensions);
// Names containing "RESOURCE://" or "POINTER://" (any case) designate data
// that is not a file; they are handed to the file classes unchanged.
bool IsResourceName(const std::string& fileName);

// ---------------------------------------------------------------------------
// The base of every per-format file source: a chain component without input
// that plays one file into its Output.
class TMMCustomFile : public TMMDSPComponent {
 public:
  using TMMDSPComponent::TMMDSPComponent;

  // Class-level questions of the file-type registry, asked on an instance.
  virtual TMMAudioFileType FileType() const { return ftNone; }
  // The decrypt arguments are used by the MPEG source only.
  virtual bool CanOpen(const std::string& fileName, void* decryptCallback = nullptr, int32_t decryptMode = 0,
                       void* decryptData = nullptr) const;
  // Summary of a file for a file list; not used in this system.
  virtual bool FileSummary(const std::string& fileName, std::string& summary) const;
  virtual std::string FilterString() const { return {}; }
  virtual std::string Extensions() const { return {}; }

  virtual int32_t BlockBytes() const = 0;
  virtual void SetTrailingHeader(int32_t value) = 0;
  virtual int32_t TrailingHeader() const = 0;
  virtual bool IsEmpty() const = 0;
  // Length of the file in milliseconds.
  virtual int32_t Time() const = 0;
  virtual std::string FileName() const = 0;
  virtual void SetFileName(const std::string& value) = 0;
  virtual bool Enabled() const { return m_enabled; }
  virtual void SetEnabled(bool value) { m_enabled = value; }
  // Position in the source's own unit.
  virtual int32_t RawPosition() const = 0;
  virtual void SetRawPosition(int32_t value) = 0;
  // Position in milliseconds.
  virtual int32_t Position() const = 0;
  virtual void SetPosition(int32_t value) = 0;
  // Setter of the read-only SampleRate, Channels and BitRate: does nothing.
  virtual void SetReadOnlyValue(int32_t) {}
  virtual int32_t SampleRate() const;
  virtual int32_t Channels() const;
  virtual int32_t BitRate() const { return 0; }
  virtual void AbortRead() {}

  // A file source is the top of its chain: it has no "Input" link property.
  bool HasLinkProperty(const std::string& name) const override;

  TMMNotifyEvent OnChange;
  TMMNotifyEvent OnChanged;

 private:
  bool m_enabled = true;
};

// ---------------------------------------------------------------------------
// A segment of the play list: start and length in sample frames and bytes.
struct TMMCutSegment {
  uint32_t Start = 0;
  uint32_t StartBytes = 0;
  uint32_t Length = 0;
  uint32_t LengthBytes = 0;
  uint32_t Spare = 0;
};

// Segments kept sorted by start. An index outside the list raises
// std::out_of_range ("List index out of bounds (n)").
class TMMCutList {
 public:
  int32_t Count() const { return static_cast<int32_t>(m_items.size()); }
  const TMMCutSegment& Items(int32_t index) const;
  // Refused (false) when the start falls inside an existing segment.
  bool Add(const TMMCutSegment& segment);
  void Delete(int32_t index);
  void Clear() { m_items.clear(); }

 private:
  std::vector<TMMCutSegment> m_items;
};

// ---------------------------------------------------------------------------
// One WAVE file as a positioned stream of sample frames, with a play list,
// reading into buffers and recording into a new file. Observers attached to
// it hear about every completed change.
class TMMWave : public TMMObject, public TMMObservable {
 public:
  TMMWave();
  ~TMMWave() override;

  const std::string& FileName() const { return m_fileName; }
  // Loads the file (or clears the wave for an empty name). Raises
  // EMMWaveError "Invalid wave file..." or "Error reading wave file".
  void SetFileName(const std::string& value);
  bool FileMustExist() const { return m_fileMustExist; }
  void SetFileMustExist(bool value) { m_fileMustExist = value; }
  TMMTimeFormats TimeFormat() const { return m_timeFormat; }
  void SetTimeFormat(TMMTimeFormats value);
  int32_t IOBufferSize() const { return m_ioBufferSize; }
  // At least 8192 bytes; used at the next OpenFile.
  void SetIOBufferSize(int32_t value);

  int32_t BitLength() const;
  TMMMode Mode() const;
  int32_t FormatTag() const;
  std::string FormatString() const;
  int32_t SampleRate() const;
  int32_t FileSize() const;
  // The sample count in TimeFormat units.
  int64_t DataSize() const;
  uint32_t SampleCount() const { return m_block ? m_block->SampleCount : 0; }
  bool HasData() const { return SampleCount() > 0; }
  // The block's format; none without a block.
  PWaveFormatEx WaveFormat() const { return m_block ? m_block->Format.get() : nullptr; }
  PWaveIOBlock Block() const { return m_block; }
  bool Opened() const { return m_opened; }

  // Opens the held file for reading (and for writing too when forWriting,
  // before appending) and seeks to Position. Raises "Unable to open wave
  // file" or "Unable to setup file IO buffer".
  void OpenFile(bool forWriting = false);
  // Completes and closes the file; position and bytes left become 0.
  void CloseFile();
  // Moves an opened file behind its data, so that WriteData appends.
  void SeekToDataEnd();

  // In TimeFormat units; -1 without a file.
  int64_t Position() const;
  // Raises "Error seeking file position" when the file cannot be positioned.
  void SetPosition(int64_t value);
  // Fill thread. The next bytes of the play list: the byte count, or -1.
  int32_t ReadPlayData(void* buffer, int32_t length);
  int32_t BytesLeft() const { return m_bytesLeft; }
  // Sum of the play list's segment lengths, in sample frames.
  uint32_t PlayLength() const;
  const TMMCutList& PlayList() const { return m_playList; }

  // Starts recording into a new file (an existing one is deleted). Raises
  // "Unable to create wave file" or "Unable to setup file IO buffer".
  void CreateFile(const std::string& name, const WAVEFORMATEX* format);
  // Appends recorded bytes: the byte count, or -1 without a file.
  int32_t WriteData(const void* data, int32_t length);

  // Closes and releases the file, empties the play list, zeroes the
  // counters and the name, and announces the change.
  void ClearWave();
  // Takes the other wave's file (by name) or format, FileMustExist,
  // TimeFormat, range, position and IOBufferSize; one announcement.
  void Assign(const TMMWave& source);

  // Announces a completed change to OnChange and to the observers.
  void Changed() override;

 private:
  void Clear();
  void TakeBlock(PWaveIOBlock block, const std::string& name);
  void RebuildPlayList();

  std::string m_fileName;
  bool m_fileMustExist = true;
  int32_t m_ioBufferSize = 32768;
  TMMTimeFormats m_timeFormat = tfSample;
  PWaveIOBlock m_block = nullptr;
  uint32_t m_rangeStart = 0;
  uint32_t m_rangeEnd = 0;
  uint32_t m_position = 0;
  int32_t m_bytesLeft = 0;
  int32_t m_playBytes = 0;
  TMMCutList m_playList;
  int32_t m_segmentIndex = 0;
  int32_t m_segmentBytesLeft = 0;
  bool m_opened = false;
};

// ---------------------------------------------------------------------------
// The WAVE file source. Without an Input it plays its wave into the chain;
// with an Input it records what passes through it into the wave's file.
class TMMMpeg;

// MPEG data in a WAVE file (tags 0x0050, 0x0055) is decoded by the MPEG
// decoder library, as the same bytes in an .mp3 file are: whole frames,
// sample-exact positions, the encoder's delay cut. The source then delivers
// 16-bit PCM. Without the library (or when it finds no stream) the data goes
// to the codec manager as it is.
class TMMCustomWaveFile : public TMMCustomFile {
 public:
  explicit TMMCustomWaveFile(TMMComponent* owner = nullptr);
  // Closes the source, leaves the wave's observers and destroys the wave.
  ~TMMCustomWaveFile() override;

  static TMMAudioFileType ClassFileType() { return ftWave; }
  static std::string ClassFilterString() { return "Wave Files(*.wav)|*.wav"; }
  static std::string ClassExtensions() { return "*.wav"; }
  // A name whose extension is not among the extensions is refused without
  // reading the file; otherwise the content decides.
  static bool ClassCanOpen(const std::string& fileName);

  TMMAudioFileType FileType() const override { return ClassFileType(); }
  bool CanOpen(const std::string& fileName, void* decryptCallback = nullptr, int32_t decryptMode = 0,
               void* decryptData = nullptr) const override;
  std::string FilterString() const override { return ClassFilterString(); }
  std::string Extensions() const override { return ClassExtensions(); }

  int32_t BlockBytes() const override;
  void SetTrailingHeader(int32_t) override {}
  int32_t TrailingHeader() const override { return 0; }
  bool IsEmpty() const override;
  int32_t Time() const override;
  std::string FileName() const override { return m_wave->FileName(); }
  void SetFileName(const std::string& value) override { m_wave->SetFileName(value); }
  int32_t RawPosition() const override;
  void SetRawPosition(int32_t value) override;
  int32_t Position() const override;
  void SetPosition(int32_t value) override;
  void AbortRead() override;

  TMMWave& Wave() const { return *m_wave; }
  // The decoder of the file's MPEG data, or null (not MPEG, no library).
  TMMMpeg* MpegData() const { return m_mpeg.get(); }
  // Copies the given wave object into the owned one.
  void SetWave(const TMMWave& value) { m_wave->Assign(value); }
  uint8_t SilenceByte() const { return m_silenceByte; }
  bool OverwriteExisting() const { return m_overwriteExisting; }
  void SetOverwriteExisting(bool value) { m_overwriteExisting = value; }

  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  void BufferReady(PWaveHdr lpWaveHdr) override;
  // "Input" (recording) and "Output".
  bool HasLinkProperty(const std::string& name) const override;

  TMMNotifyEvent OnOpen;
  TMMNotifyEvent OnClose;
  TMMNotifyEvent OnLooping;

 private:
  class EventTarget;
  enum : uint32_t { kEventOpen = 1, kEventClose = 2 };
  void WaveChanged();
  void TakeMpegData();
  void Record(PWaveHdr lpWaveHdr);
  void RaiseOnMainThread(uint32_t event);

  std::unique_ptr<TMMWave> m_wave;
  std::unique_ptr<TMMMpeg> m_mpeg;
  std::atomic<bool> m_mpegOpened{false};  // read by AbortRead on any thread
  std::unique_ptr<EventTarget> m_events;
  TMMObserver m_observer;
  bool m_fileOpened = false;
  bool m_started = false;
  bool m_wroteData = false;
  int64_t m_savedPosition = 0;
  uint8_t m_silenceByte = 0;
  bool m_overwriteExisting = true;
};

class TMMWaveFile : public TMMCustomWaveFile {
 public:
  using TMMCustomWaveFile::TMMCustomWaveFile;
};
