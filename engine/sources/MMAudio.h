#pragma once
// The audio file component (TMMAudioFile, the source of every track slot)
// and the process-wide file-type registry it picks file sources from.
//
// Given a file name, the component asks the registered file classes in
// priority order (MPEG first, then WAVE) which one can play the file,
// creates a file source of that class inside itself and pulls it through its
// own chain:
//   file source -> ADPCM converter -> PCM converter -> this component -> Output
// On the way out it applies a gain envelope: Volume and Panning, the fades,
// and a 1 ms ramp from silence at the start of every delivery. Length and
// Position are in milliseconds.
//
// Threads
//   Setting FileName, Enabled, Position, Volume, Panning and the fades runs
//   on the thread that owns the component: the main thread for a component in
//   a played chain, the analyser's thread for the private one that measures
//   loudness (so these setters carry no main-thread check); BufferLoad runs
//   on the thread that pulls the chain.
//   The component's lock is held for the whole fill; exchanging the file
//   source, moving its position and rebuilding the envelope take the same
//   lock, so none of them meets a half-processed buffer. No memory is
//   allocated per fill.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMObj.h"
#include "engine/sources/MMACMCvt.h"
#include "engine/sources/MMADCvt.h"
#include "engine/sources/MMMPEG.h"
#include "engine/sources/MMWave.h"

// ---------------------------------------------------------------------------
// File-type registry.

// A file source class: its class operations and how to make one.
struct TMMFileClass {
  std::string Name;
  TMMAudioFileType (*FileType)() = nullptr;
  bool (*CanOpen)(const std::string& fileName, void* decryptCallback, int32_t decryptMode, void* decryptData) = nullptr;
  std::string (*FilterString)() = nullptr;
  std::string (*Extensions)() = nullptr;
  TMMCustomFile* (*Create)(TMMComponent* owner) = nullptr;
};

struct TRegisterRec {
  TMMFileClass FileClass;
  int32_t Priority = 0;
};

// Main thread. The registered classes by ascending priority; the MPEG class
// (priority 1), the wave class (priority 5) and the FFmpeg class (priority
// 10) are registered at first use.
const std::vector<TRegisterRec>& FileClassRegistry();
// A class whose name is listed already is ignored; otherwise it goes before
// the first entry whose priority is not negative and greater than priority.
void RegisterFileClass(const TMMFileClass& fileClass, int32_t priority);
// The file classes of this system.
TMMFileClass MpegFileClass();
TMMFileClass WaveFileClass();
TMMFileClass AVFileClass();
// The registry's filter text, led by "All Audio Files (...)".
std::string AudioFileFilter();

// ---------------------------------------------------------------------------
// Gain envelope.

struct EnvelopePoint {
  // Bytes of the component's output format from the start of the file; 64
  // bits, as 44.1 kHz stereo passes 2^31 bytes after 3 h 23 min.
  int64_t Position = 0;
  int32_t Volume = 0;
  int32_t LeftGain = 0;  // 16384 = unity
  int32_t RightGain = 0;
  int32_t Spare = 0;
};

class TMMFadeList : public TMMObject {
 public:
  TMMFadeList() { m_points.reserve(8); }
  void Clear() { m_points.clear(); }
  void Add(const EnvelopePoint& point) { m_points.push_back(point); }
  // Stable: points at one position keep the order they were added in.
  void Sort();
  int32_t Count() const { return static_cast<int32_t>(m_points.size()); }
  const EnvelopePoint& Items(int32_t index) const { return m_points.at(static_cast<size_t>(index)); }
  // The first point whose position is greater than bytes (Count when none).
  int32_t NextPoint(int64_t bytes) const;
  // Linear between the two points around bytes (truncated); 0 before the
  // second point, after the last one, or between two points at one position.
  int32_t VolumeAt(int64_t bytes) const;

  // The cursor: where the delivered data stands and the gains there.
  int64_t CurrentPosition = 0;
  int32_t CurrentIndex = 0;
  int32_t CurrentLeft = 0;
  int32_t CurrentRight = 0;

 private:
  std::vector<EnvelopePoint> m_points;
};

// The pan law: left = right = volume; a positive panning lowers the left
// gain, a negative one the right gain (integer division, truncated).
void PanGains(int32_t volume, int32_t panning, int32_t& left, int32_t& right);
// Applies the envelope's gains to bytes of PCM data in format at the cursor
// and advances the cursor. Other formats are left untouched.
void ApplyEnvelope(TMMFadeList& envelope, const WAVEFORMATEX* format, void* data, int32_t bytes);

// ---------------------------------------------------------------------------
// The audio file component.

using TMMAudioNotifyEvent = std::function<void(TMMDSPComponent* Sender)>;

class TMMBaseAudioFile : public TMMDSPComponent {
 public:
  using TMMDSPComponent::TMMDSPComponent;
  virtual void SetFileName(const std::string& value) = 0;
  virtual std::string FileName() const = 0;
  virtual std::string FilterText() const = 0;
};

class TMMCustomAudioFile : public TMMBaseAudioFile {
 public:
  explicit TMMCustomAudioFile(TMMComponent* owner = nullptr);
  ~TMMCustomAudioFile() override;

  // Loads the file: the first registered class that can open it makes the
  // file source. A missing file leaves the component empty and raises
  // nothing; a named pipe, device or folder (checked without opening it) and
  // a file no class takes raise EMMAudioError "This is not a valid
  // Audiofile"; a class's own load error propagates. Main thread.
  void SetFileName(const std::string& value) override;
  std::string FileName() const override;
  std::string FilterText() const override { return AudioFileFilter(); }

  virtual void SetFileType(TMMAudioFileType) {}
  virtual TMMAudioFileType FileType() const;
  virtual bool IsEmpty() const;
  virtual int32_t BlockBytes() const;
  virtual void ResetLength();
  virtual void SetEnabled(bool value);
  // Milliseconds; limited to Length. Main thread.
  virtual void SetPosition(int32_t value);
  // Delivered position while started, else the file source's.
  virtual int32_t Position() const;
  virtual void SetFades(int32_t fadeIn, int32_t fadeOut, int32_t fadeOutStart);
  virtual void RebuildEnvelope();
  // The internal chain's own walk, for a component without Output.
  virtual void OpenChain(int32_t bufferSize);
  virtual void StartChain();
  virtual void StopChain();
  virtual void ResetChain();
  virtual void CloseChain();
  // One fill into data without a caller's header: the bytes delivered.
  virtual int32_t ReadBuffer(void* data, int32_t length, bool& MoreBuffers);
  virtual void AbortRead();
  virtual void CloseFileSource();
  // Fades out over ms from the current position, then ends the data.
  virtual void FadeOut(int32_t ms);

  bool Enabled() const { return m_enabled; }
  int32_t Length() const { return m_length; }
  int32_t Volume() const { return m_volume; }
  void SetVolume(int32_t value);
  int32_t Panning() const { return m_panning; }
  void SetPanning(int32_t value);
  // The loudness normalisation's gain on top of Volume (16384 = unity, the
  // default, which leaves every sample as it was). Taken at once while
  // stopped; while playing the gain glides to it over kGlideMs from the
  // delivered position, so a cart measured on air never jumps in level.
  // Owner's thread.
  void SetNormalizeGain(int32_t value);
  int32_t NormalizeGain() const { return m_normalizeNext; }
  static constexpr int32_t kGlideMs = 50;
  int32_t MpegTrailingHeader() const;
  void SetMpegTrailingHeader(int32_t value);
  bool EnvelopeEnabled() const { return m_envelopeEnabled; }
  void SetEnvelopeEnabled(bool value) { m_envelopeEnabled = value; }
  uint8_t SilenceByte() const;
  const TMMFadeList& Envelope() const { return m_envelope; }
  TMMCustomFile* FileSource() const { return m_source; }
  TMMADPCMConverter& AdpcmConverter() const { return *m_adpcm; }
  TMMPCMConverter& PcmConverter() const { return *m_pcm; }

  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void ChainReset() override;
  // Fill thread.
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  // Only "Output": the internal PCM converter is the component's Input.
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }

  TMMAudioNotifyEvent OnChange;
  TMMErrorEvent OnError;
  TMMAudioNotifyEvent OnFileLoading;
  TMMAudioNotifyEvent OnFileLoaded;

 private:
  void TryOpen(const TMMFileClass& fileClass, const std::string& name);
  void SourceLengthChanged();
  void Rebuild(bool rampIn);
  void UndoStopFade();
  void Glide();
  void BeginDelivery(int32_t base);
  void ResetConverters();
  void WalkChain(void (TMMDSPComponent::*operation)(), int32_t bufferSize = -1);
  void FillLocked(PWaveHdr lpWaveHdr, bool& MoreBuffers);

  TMMADPCMConverter* m_adpcm = nullptr;  // owned
  TMMPCMConverter* m_pcm = nullptr;      // owned
  TMMCustomFile* m_source = nullptr;     // owned
  bool m_enabled = true;
  int32_t m_length = 0;
  // Position() reads these on the main thread while the fill advances them.
  // Byte counts are 64-bit: a long file passes 2^31 bytes.
  std::atomic<int32_t> m_positionBase{0};
  std::atomic<int64_t> m_bytesDelivered{0};
  int64_t m_bytesToDeliver = 0;
  std::atomic<bool> m_opened{false};
  std::atomic<bool> m_started{false};
  bool m_endReached = false;
  bool m_silenceSent = false;
  int32_t m_volume = 16384;
  int32_t m_panning = 0;
  int32_t m_normalize = 16384;      // applied
  int32_t m_normalizeNext = 16384;  // the last one set (equal to m_normalize)
  int32_t m_fadeIn = 0;
  int32_t m_fadeOut = 0;
  int32_t m_fadeOutStart = 2147483647;
  TMMFadeList m_envelope;
  bool m_envelopeEnabled = true;
  bool m_stopFade = false;
  int32_t m_savedFadeOutStart = 0;
  int32_t m_savedFadeOut = 0;
  bool m_endsEarly = false;
  void* m_decryptCallback = nullptr;
  void* m_decryptData = nullptr;
  int32_t m_decryptMode = 0;
  TMMCriticalSection m_lock;
};

class TMMAudioFile : public TMMCustomAudioFile {
 public:
  using TMMCustomAudioFile::TMMCustomAudioFile;
};
