/*
 * Reads and writes wave files for the engine's file sources. TMMCutList keeps play segments sorted
 * by start. TMMWave holds one WaveIO block, builds a one-segment play list from its range, and
 * tracks a frame position and byte counters while open. It announces changes to observers.
 * TMMCustomWaveFile observes its TMMWave: each change runs WaveChanged, which may hand MPEG data
 * to a TMMMpeg decoder and then sets the source format. Playback and recording follow the chain
 * calls in order: ChainOpen opens, ChainStart restores the saved position, BufferLoad/BufferReady
 * fill or record on the fill thread, and ChainClose ends.
 */
#include "engine/sources/MMWave.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/sources/MMMPEG.h"
#include "platform/MessageQueue.h"

namespace {

// Raises EMMWaveError with the engine text for message; control never returns to the caller.
[[noreturn]] void WaveError(int message) { throw EMMWaveError(EngineMessage(message)); }

// The full path of a file name; empty stays empty.
std::string ExpandFileName(const std::string& name) {
  if (name.empty()) return name;
  std::error_code ec;
  const auto full = std::filesystem::absolute(name, ec);
  // If std::filesystem::absolute fails, the name is kept as given. Otherwise it is made absolute
  // and normalised, so "a/../b.wav" compares equal to "b.wav" in the same folder.
  return ec ? name : full.lexically_normal().string();
}

// A position given to a wave object, in frames. File positions fit 32 bits,
// so milliseconds and bytes take the 32-bit conversions, which round to the
// nearest frame; only values beyond 32 bits fall back to the 64-bit ones.
int64_t PositionToSamples(const WAVEFORMATEX* f, int64_t value, TMMTimeFormats timeFormat) {
  const int64_t wide = TimeToSamples(f, value, timeFormat);
  // Sample counts go straight through. So do values or 64-bit results at or near the 32-bit
  // limits, which keep the 64-bit conversion.
  if (timeFormat == tfSample || value < INT32_MIN || value > INT32_MAX || wide <= INT32_MIN + 1 ||
      wide >= INT32_MAX - 1)
    return wide;
  const int32_t v = static_cast<int32_t>(value);
  // Any format other than tfSample and tfMillisecond takes the byte conversion here.
  return timeFormat == tfMillisecond ? MsToSamples(f, v) : BytesToSamples(f, v);
}

std::string Upper(std::string s) {
  // The char goes through unsigned char because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// TMMCustomFile

bool TMMCustomFile::CanOpen(const std::string&, void*, int32_t, void*) const { return false; }

// The base source gives no summary; it returns false and leaves the text untouched.
bool TMMCustomFile::FileSummary(const std::string&, std::string&) const { return false; }

// 0 without a format (TMMWave::SampleRate gives 11025 in that case).
int32_t TMMCustomFile::SampleRate() const {
  return WaveFormat() ? static_cast<int32_t>(WaveFormat()->nSamplesPerSec) : 0;
}

int32_t TMMCustomFile::Channels() const { return WaveFormat() ? WaveFormat()->nChannels : 0; }

// A plain file source links only as "Output"; TMMCustomWaveFile adds "Input".
bool TMMCustomFile::HasLinkProperty(const std::string& name) const { return name == "Output"; }

// ---------------------------------------------------------------------------
// TMMCutList

const TMMCutSegment& TMMCutList::Items(int32_t index) const {
  // Raises std::out_of_range for a negative index or one at or past Count(). Delete calls this
  // only for the check.
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return m_items[static_cast<size_t>(index)];
}

bool TMMCutList::Add(const TMMCutSegment& segment) {
  for (const auto& s : m_items) {
    // Only the new start is tested against each existing non-empty span. With Start 100 and Length
    // 50 (frames 100..149), a segment starting at 149 is refused and one starting at 150 is
    // accepted. Zero-length segments never refuse.
    if (s.Length > 0 && segment.Start >= s.Start && segment.Start <= s.Start + s.Length - 1) return false;
  }
  // upper_bound keeps the list sorted by Start. A segment with the same Start as existing ones
  // goes after them.
  const auto at = std::upper_bound(m_items.begin(), m_items.end(), segment.Start,
                                   [](uint32_t start, const TMMCutSegment& s) { return start < s.Start; });
  m_items.insert(at, segment);
  return true;
}

void TMMCutList::Delete(int32_t index) {
  (void)Items(index);
  // Safe to erase here because Items already raised for an index out of range.
  m_items.erase(m_items.begin() + index);
}

// ---------------------------------------------------------------------------
// TMMWave

TMMWave::TMMWave() = default;

// Finishes and frees the block through Clear.
TMMWave::~TMMWave() { Clear(); }

void TMMWave::Changed() {
  TMMObject::Changed();
  // Observers hear of the change only outside a BeginUpdate/EndUpdate bracket. Inside Assign, for
  // example, UpdateCount is above 0 and Notify is skipped.
  if (UpdateCount() == 0) Notify(this);
}

// Resets the play list, range, position, byte counters, opened flag and name. It does not call
// Changed; ClearWave does.
void TMMWave::Clear() {
  if (m_block) {
    WaveIOFinish(m_block);
    WaveIOFree(m_block);
  }
  m_playList.Clear();
  m_rangeStart = m_rangeEnd = 0;
  m_position = 0;
  m_bytesLeft = m_playBytes = 0;
  m_segmentIndex = m_segmentBytesLeft = 0;
  m_opened = false;
  m_fileName.clear();
}

void TMMWave::ClearWave() {
  Clear();
  Changed();
}

// Takes over block, with the range set to all of its samples and a play list of one segment. The
// caller announces the change.
void TMMWave::TakeBlock(PWaveIOBlock block, const std::string& name) {
  Clear();
  m_block = block;
  m_rangeStart = 0;
  m_rangeEnd = block->SampleCount;
  m_position = 0;
  m_bytesLeft = 0;
  m_fileName = name;
  RebuildPlayList();
}

// Without a format the list stays empty, so PlayLength is 0 and SetPosition on an open file
// raises. A range end before its start gives a segment of length 0.
void TMMWave::RebuildPlayList() {
  m_playList.Clear();
  const WAVEFORMATEX* f = WaveFormat();
  if (!f) return;
  TMMCutSegment s;
  s.Start = m_rangeStart;
  s.StartBytes = static_cast<uint32_t>(SamplesToBytes(f, static_cast<int32_t>(m_rangeStart)));
  s.Length = m_rangeEnd > m_rangeStart ? m_rangeEnd - m_rangeStart : 0;
  s.LengthBytes = static_cast<uint32_t>(SamplesToBytes(f, static_cast<int32_t>(s.Length)));
  m_playList.Add(s);
}

void TMMWave::SetFileName(const std::string& value) {
  const std::string name = ExpandFileName(value);
  // Reselecting the same file while its size is unchanged does nothing, so the open state and
  // position survive. A file that grew or shrank is loaded again.
  if (!name.empty() && name == m_fileName && FileSizeOf(name) == FileSize()) return;
  if (name.empty()) {
    // An empty name clears the wave, and notifies only if a name or block was held.
    if (!m_fileName.empty() || m_block) ClearWave();
    return;
  }
  PWaveIOBlock block = nullptr;
  if (WaveFileExists(name) && WaveIOOpen(name, block) == WIOERR_NOERROR) {
    TakeBlock(block, name);
    Changed();
    return;
  }
  // A missing file is accepted only when m_fileMustExist is false. The name is then kept with no
  // block.
  if (!WaveFileExists(name) && !m_fileMustExist) {
    Clear();
    m_fileName = name;
    Changed();
    return;
  }
  // An existing file that is not a valid wave raises the invalid-file message. Every other failure
  // raises the read error: an existing file that WaveIOOpen could not open, or a missing file when
  // one must exist.
  if (WaveFileExists(name) && !IsValidWaveFile(name)) WaveError(msgInvalidWaveFile);
  WaveError(msgErrorReadingWave);
}

void TMMWave::SetTimeFormat(TMMTimeFormats value) {
  if (value == m_timeFormat) return;
  m_timeFormat = value;
  // The play list is rebuilt after a time-format change.
  RebuildPlayList();
}

// Values below 8192 are raised to 8192; 4096 gives 8192.
void TMMWave::SetIOBufferSize(int32_t value) { m_ioBufferSize = std::max<int32_t>(value, 8192); }

int32_t TMMWave::BitLength() const { return WaveFormat() ? WaveFormat()->wBitsPerSample : 0; }

// No format gives mMono. Two channels give mStereo, more than two give mMultiChannel, and 0 or 1
// give mMono.
TMMMode TMMWave::Mode() const {
  if (!WaveFormat()) return mMono;
  if (WaveFormat()->nChannels == 2) return mStereo;
  return WaveFormat()->nChannels > 2 ? mMultiChannel : mMono;
}

int32_t TMMWave::FormatTag() const { return WaveFormat() ? WaveFormat()->wFormatTag : 0; }

std::string TMMWave::FormatString() const { return WaveFormat() ? FormatTagName(WaveFormat()) : "Unknown"; }

int32_t TMMWave::SampleRate() const {
  return WaveFormat() ? static_cast<int32_t>(WaveFormat()->nSamplesPerSec) : 11025;
}

int32_t TMMWave::FileSize() const { return m_block ? static_cast<int32_t>(m_block->FileSize) : 0; }

// The sample count is given in the current time format; 0 without a block.
int64_t TMMWave::DataSize() const {
  if (!m_block) return 0;
  return SamplesToTime(WaveFormat(), m_block->SampleCount, m_timeFormat);
}

void TMMWave::OpenFile(bool forWriting) {
  if (!m_block) return;
  // The block is reopened and given its IO buffer before the play list is rebuilt.
  if (WaveIOReopen(m_block, forWriting) != WIOERR_NOERROR) WaveError(msgUnableToOpenWave);
  if (WaveIOSetBuffer(m_block, m_ioBufferSize) != WIOERR_NOERROR) WaveError(msgUnableToSetupIOBuffer);
  RebuildPlayList();
  m_opened = true;
  // m_opened must already be true. SetPosition seeks and sets the byte counters only while open,
  // so this applies the kept position to the reopened file.
  SetPosition(Position());
}

// The block is kept, so OpenFile can reopen the same file. The position returns to 0.
void TMMWave::CloseFile() {
  if (m_block) WaveIOFinish(m_block);
  m_opened = false;
  m_position = 0;
  m_bytesLeft = 0;
  m_segmentBytesLeft = 0;
}

void TMMWave::SeekToDataEnd() {
  if (!m_block || !m_opened) return;
  // Used for appending. After the seek, the position is the play length, nothing is left to play,
  // and the last segment is current (index 0 for an empty list).
  if (WaveIOSeekToEnd(m_block) != WIOERR_NOERROR) WaveError(msgErrorSeeking);
  m_position = PlayLength();
  m_bytesLeft = 0;
  m_segmentBytesLeft = 0;
  m_segmentIndex = std::max(m_playList.Count() - 1, 0);
}

uint32_t TMMWave::PlayLength() const {
  uint64_t sum = 0;
  for (int32_t i = 0; i < m_playList.Count(); ++i) sum += m_playList.Items(i).Length;
  // Lengths are summed in 64 bits and capped at INT32_MAX.
  return static_cast<uint32_t>(std::min<uint64_t>(sum, INT32_MAX));
}

int64_t TMMWave::Position() const {
  // -1 without a block.
  if (!m_block) return -1;
  return SamplesToTime(WaveFormat(), m_position, m_timeFormat);
}

void TMMWave::SetPosition(int64_t value) {
  if (!m_block) return;
  const WAVEFORMATEX* f = WaveFormat();
  // The frame position is clamped to 0..INT32_MAX and kept even while closed. OpenFile applies it
  // later.
  const int64_t p = std::clamp<int64_t>(PositionToSamples(f, value, m_timeFormat), 0, INT32_MAX);
  m_position = static_cast<uint32_t>(p);
  if (!m_opened) return;
  const uint32_t playLength = PlayLength();
  // A position past the play length is taken as its end.
  const uint32_t q = static_cast<uint32_t>(std::min<int64_t>(p, playLength));
  m_playBytes = SamplesToBytes(f, static_cast<int32_t>(playLength));
  m_bytesLeft = m_playBytes - SamplesToBytes(f, static_cast<int32_t>(q));
  uint64_t sum = 0;
  int32_t index = 0;
  // Finds the segment that holds position q. With lengths 100 and 50 and q = 120: the sum is 100
  // after segment 0 and 150 after segment 1, so index is 1 and 30 frames of that segment remain.
  for (; index < m_playList.Count(); ++index) {
    sum += m_playList.Items(index).Length;
    if (sum >= q) break;
  }
  // Only an empty play list gets here, because the last sum always equals the play length, which
  // is at least q.
  if (index >= m_playList.Count()) WaveError(msgErrorSeeking);
  const TMMCutSegment& s = m_playList.Items(index);
  // In the example: s.Start + 50 - 30, which is 20 frames into segment 1.
  const int64_t filePos = static_cast<int64_t>(s.Start) + s.Length - static_cast<int64_t>(sum - q);
  // The seek is tried a second time before the error is raised.
  if (WaveIOSeek(m_block, static_cast<int32_t>(filePos)) != WIOERR_NOERROR &&
      WaveIOSeek(m_block, static_cast<int32_t>(filePos)) != WIOERR_NOERROR)
    WaveError(msgErrorSeeking);
  // In the example, the bytes of the 30 frames left in segment 1.
  m_segmentBytesLeft = SamplesToBytes(f, static_cast<int32_t>(sum - q));
  m_segmentIndex = index;
}

int32_t TMMWave::ReadPlayData(void* buffer, int32_t length) {
  // Returns -1 without a block, with nothing left to play, with a null buffer or with a length of
  // 0 or less.
  if (!m_block || m_bytesLeft <= 0 || !buffer || length <= 0) return -1;
  char* out = static_cast<char*>(buffer);
  int32_t want = std::min(length, m_bytesLeft);
  int32_t got = 0;
  while (want > 0) {
    // When the current segment is used up, the next one starts with a seek to its Start. After the
    // last segment, nothing is left to play.
    if (m_segmentBytesLeft < 1) {
      if (m_segmentIndex + 1 < m_playList.Count()) {
        ++m_segmentIndex;
        const TMMCutSegment& s = m_playList.Items(m_segmentIndex);
        m_segmentBytesLeft = static_cast<int32_t>(s.LengthBytes);
        WaveIOSeek(m_block, static_cast<int32_t>(s.Start));
        continue;
      }
      m_bytesLeft = 0;
      break;
    }
    const int32_t n = WaveIORead(m_block, out + got, std::min(want, m_segmentBytesLeft));
    // A short or failed read ends this call with what was read so far.
    if (n < 1) break;
    m_segmentBytesLeft -= n;
    want -= n;
    got += n;
  }
  if (got == 0) {
    // The file ended before the play list did (it was cut while open): the
    // caller gets a little silence and the end of the data.
    std::memset(out, 0, static_cast<size_t>(std::min(length, 4)));
    m_bytesLeft = 0;
    m_segmentBytesLeft = 0;
    m_position = PlayLength();
    return std::min(length, 4);
  }
  m_bytesLeft = std::max(m_bytesLeft - got, 0);
  // The position is derived from the bytes played so far (m_playBytes - m_bytesLeft), converted to
  // frames.
  m_position = static_cast<uint32_t>(BytesToSamples(WaveFormat(), m_playBytes - m_bytesLeft));
  return got;
}

void TMMWave::CreateFile(const std::string& name, const WAVEFORMATEX* format) {
  // An empty name or a null format does nothing.
  if (name.empty() || !format) return;
  const std::string full = ExpandFileName(name);
  if (!WaveFileNameValid(full)) WaveError(msgUnableToCreateWave);
  // The file may be the one this wave holds: let go of it first.
  if (m_block && m_fileName == full) Clear();
  // An existing file of that name is deleted before the new one is written.
  if (WaveFileExists(full)) WaveFileDelete(full);
  PWaveIOBlock block = nullptr;
  if (WaveIONewBlock(format, block) != WIOERR_NOERROR) WaveError(msgUnableToCreateWave);
  // If creating the file fails, the new block is finished and freed before the error, so it does
  // not outlive the call.
  if (WaveIOCreateFile(block, full) != WIOERR_NOERROR) {
    WaveIOFinish(block);
    WaveIOFree(block);
    WaveError(msgUnableToCreateWave);
  }
  // The block becomes the wave's, and the wave stays open for writing.
  TakeBlock(block, full);
  m_opened = true;
  Changed();
  // Changed has already fired when this runs, so a buffer failure raises after observers have seen
  // the new file.
  if (WaveIOSetBuffer(m_block, m_ioBufferSize) != WIOERR_NOERROR) WaveError(msgUnableToSetupIOBuffer);
}

int32_t TMMWave::WriteData(const void* data, int32_t length) {
  if (!m_block) return -1;
  const int32_t n = WaveIOWrite(m_block, data, length);
  // The range end follows the block's sample count, so the play list covers everything written.
  m_rangeEnd = m_block->SampleCount;
  RebuildPlayList();
  return n;
}

void TMMWave::Assign(const TMMWave& source) {
  if (&source == this) return;
  // Changes made inside this bracket do not notify on their own. The exception path also runs
  // EndUpdate before rethrowing.
  BeginUpdate();
  try {
    m_fileMustExist = source.m_fileMustExist;
    SetTimeFormat(source.m_timeFormat);
    m_ioBufferSize = source.m_ioBufferSize;
    if (!source.m_fileName.empty()) {
      // A named source loads the same file.
      SetFileName(source.m_fileName);
    } else if (source.WaveFormat()) {
      Clear();
      PWaveIOBlock block = nullptr;
      // A source with a format but no name gets an empty block of that format. If that fails, the
      // wave stays without a block.
      if (WaveIONewBlock(source.WaveFormat(), block) == WIOERR_NOERROR) m_block = block;
    } else {
      Clear();
    }
    if (m_block) {
      // The source range is clamped to this block's sample count.
      m_rangeStart = std::min(source.m_rangeStart, m_block->SampleCount);
      m_rangeEnd = std::min(source.m_rangeEnd, m_block->SampleCount);
      // Only the frame is copied here; a later OpenFile seeks to it.
      m_position = source.m_position;
      RebuildPlayList();
    }
    Changed();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// ---------------------------------------------------------------------------
// TMMCustomWaveFile

// Receives OnOpen / OnClose raised off the main thread; destroyed with the
// source, which drops events still pending.
class TMMCustomWaveFile::EventTarget : public cuewell::platform::MessageTarget {
 public:
  explicit EventTarget(TMMCustomWaveFile* owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t, intptr_t) override {
    // kEventOpen raises OnOpen, and any other message raises OnClose.
    const TMMNotifyEvent& event = msg == kEventOpen ? m_owner->OnOpen : m_owner->OnClose;
    if (event) event(m_owner);
  }

 private:
  TMMCustomWaveFile* m_owner;
};

// On the main thread the handler runs at once. Any other thread posts the event, and
// EventTarget::HandleMessage raises it later on the main thread.
void TMMCustomWaveFile::RaiseOnMainThread(uint32_t event) {
  if (cuewell::platform::IsMainThread()) {
    const TMMNotifyEvent& handler = event == kEventOpen ? OnOpen : OnClose;
    if (handler) handler(this);
    return;
  }
  cuewell::platform::PostMessage(m_events.get(), event);
}

TMMCustomWaveFile::TMMCustomWaveFile(TMMComponent* owner)
    : TMMCustomFile(owner), m_wave(std::make_unique<TMMWave>()), m_events(std::make_unique<EventTarget>(this)) {
  // Every change the wave announces runs WaveChanged.
  m_observer.OnNotify = [this](TMMObserver*, void*) { WaveChanged(); };
  m_wave->Attach(&m_observer);
}

TMMCustomWaveFile::~TMMCustomWaveFile() {
  // Marks the source as going away before it closes.
  MarkDestroying();
  try {
    ChainClose();
  } catch (...) {
    // Closing a source that is going away must not throw.
  }
  // The observer refers to this source, so it is detached before m_wave is released. The decoder
  // goes before the wave.
  m_wave->Detach(&m_observer);
  m_mpeg.reset();
  m_wave.reset();
}

bool FileExtensionListed(const std::string& fileName, const std::string& extensions) {
  const size_t cut = fileName.find_last_of("\\:/");
  const size_t dot = fileName.find_last_of('.');
  // A name without an extension, or with its last dot in a folder part ("C:\a.b\file"), passes,
  // and the content check decides.
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return true;
  // This is a substring search in the upper-cased list. With "*.mp2;*.mp3", both ".mp3" and ".mp"
  // are found.
  return Upper(extensions).find(Upper(fileName.substr(dot))) != std::string::npos;
}

bool IsResourceName(const std::string& fileName) {
  const std::string upper = Upper(fileName);
  return upper.find("RESOURCE://") != std::string::npos || upper.find("POINTER://") != std::string::npos;
}

// The extension check comes first because it needs no file access; then the file's content is
// checked.
bool TMMCustomWaveFile::ClassCanOpen(const std::string& fileName) {
  return FileExtensionListed(fileName, ClassExtensions()) && IsValidWaveFile(fileName);
}

bool TMMCustomWaveFile::CanOpen(const std::string& fileName, void*, int32_t, void*) const {
  return ClassCanOpen(fileName);
}

// A wave file source can play (Output) or record what it is given (Input).
bool TMMCustomWaveFile::HasLinkProperty(const std::string& name) const { return name == "Input" || name == "Output"; }

// With MPEG data, a block is the decoder's output bytes per frame. Otherwise it is the format's
// nBlockAlign, or 0 without a format.
int32_t TMMCustomWaveFile::BlockBytes() const {
  if (m_mpeg) return m_mpeg->BytesPerFrame();
  return WaveFormat() ? WaveFormat()->nBlockAlign : 0;
}

bool TMMCustomWaveFile::IsEmpty() const { return m_mpeg ? m_mpeg->Empty() : m_wave->SampleCount() == 0; }

// The wave's data size is converted from its time format to frames, clamped to 32 bits, then to
// milliseconds.
int32_t TMMCustomWaveFile::Time() const {
  if (m_mpeg) return m_mpeg->Time();
  const WAVEFORMATEX* f = m_wave->WaveFormat();
  if (!f) return 0;
  const int64_t samples = std::clamp<int64_t>(TimeToSamples(f, m_wave->DataSize(), m_wave->TimeFormat()), 0, INT32_MAX);
  return SamplesToMs(f, static_cast<int32_t>(samples));
}

// In frames for MPEG data. Otherwise it is the wave position in the wave's own time format,
// truncated to 32 bits.
int32_t TMMCustomWaveFile::RawPosition() const {
  return m_mpeg ? m_mpeg->FramePosition() : static_cast<int32_t>(m_wave->Position());
}

void TMMCustomWaveFile::SetRawPosition(int32_t value) {
  if (m_mpeg) {
    m_mpeg->SetFramePosition(value);
  } else {
    m_wave->SetPosition(value);
  }
}

int32_t TMMCustomWaveFile::Position() const {
  if (m_mpeg) return m_mpeg->PositionMs();
  const WAVEFORMATEX* f = m_wave->WaveFormat();
  if (!f) return 0;
  // The wave position is taken through frames to milliseconds.
  const int64_t samples = TimeToSamples(f, m_wave->Position(), m_wave->TimeFormat());
  return SamplesToMs(f, static_cast<int32_t>(samples));
}

void TMMCustomWaveFile::SetPosition(int32_t value) {
  if (m_mpeg) {
    m_mpeg->SetPositionMs(value);
    return;
  }
  const WAVEFORMATEX* f = m_wave->WaveFormat();
  if (!f) return;
  // Milliseconds go to frames, then to the wave's time format.
  m_wave->SetPosition(SamplesToTime(f, MsToSamples(f, value), m_wave->TimeFormat()));
}

void TMMCustomWaveFile::SetWaveFormat(const WAVEFORMATEX* value) {
  TMMCustomFile::SetWaveFormat(value);
  const WAVEFORMATEX* f = WaveFormat();
  // 8-bit PCM is unsigned, so its silence is 128. All other formats fill with 0.
  m_silenceByte = (f && f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 8) ? 128 : 0;
}

void TMMCustomWaveFile::AbortRead() {
  // The decoder is aborted only while it is open.
  if (m_mpegOpened) m_mpeg->Abort();
}

// Main thread, no fill running. The file's MPEG data goes to the decoder
// library when the library is there and finds a stream in the file.
void TMMCustomWaveFile::TakeMpegData() {
  // The old decoder is dropped first, so a file without MPEG data keeps none.
  m_mpeg.reset();
  const WAVEFORMATEX* f = m_wave->WaveFormat();
  // A decoder is made only for playback (no Input), with format tag 0x0050 or 0x0055 ("MPEG 1" or
  // "MPEG Layer-3" in kTagNames), and with the library loaded without message boxes.
  if (Input() || !f || (f->wFormatTag != 0x0050 && f->wFormatTag != 0x0055) || !LoadMpegLibraryQuietly()) return;
  try {
    auto mpeg = std::make_unique<TMMMpeg>();
    mpeg->SetFileName(m_wave->FileName());
    // The decoder is kept only if it found a stream in the file.
    if (!mpeg->Empty()) m_mpeg = std::move(mpeg);
  } catch (const EMMError&) {
    // The codec manager is given the data instead.
  }
}

// OnChange fires before the update and OnChanged after it. OnChanged fires even when the update
// raises, before the error goes on.
void TMMCustomWaveFile::WaveChanged() {
  if (OnChange) OnChange(this);
  try {
    TakeMpegData();
    if (m_mpeg) {
      SetWaveFormat(m_mpeg->OutputFormat());
    } else if (m_wave->WaveFormat() || m_wave->FileMustExist()) {
      SetWaveFormat(m_wave->WaveFormat());
    }
  } catch (...) {
    if (OnChanged) OnChanged(this);
    throw;
  }
  if (OnChanged) OnChanged(this);
}

void TMMCustomWaveFile::ChainOpen() {
  TMMCustomFile::ChainOpen();
  // A second ChainOpen while the file is open does nothing beyond the base call.
  if (m_fileOpened) return;
  if (!Input()) {
    if (m_mpeg) {
      m_mpeg->Open();
      // The source counts as open only if the decoder actually opened. The saved position is in
      // frames.
      m_mpegOpened = m_mpeg->Opened();
      m_fileOpened = m_mpegOpened;
      m_savedPosition = m_mpeg->FramePosition();
      // OnOpen is raised only when the decoder did open.
      if (m_fileOpened && OnOpen) RaiseOnMainThread(kEventOpen);
      return;
    }
    // A wave without data stays closed. The saved position is in the wave's time format.
    if (!m_wave->HasData()) return;
    m_wave->OpenFile();
    m_savedPosition = m_wave->Position();
    m_fileOpened = true;
    if (OnOpen) RaiseOnMainThread(kEventOpen);
    return;
  }
  // Recording: the file takes the format of what comes in.
  SetWaveFormat(Input()->WaveFormat());
  // Without an input format or a file name, recording does not open.
  if (!WaveFormat() || FileName().empty()) return;
  // Without overwriting, an existing file is reopened for writing and new data is appended at its
  // end. Otherwise the file is created anew.
  if (!m_overwriteExisting && m_wave->HasData()) {
    m_wave->OpenFile(true);
    m_wave->SeekToDataEnd();
  } else {
    m_wave->CreateFile(FileName(), WaveFormat());
  }
  m_wroteData = false;
  m_fileOpened = true;
}

void TMMCustomWaveFile::ChainStart() {
  TMMCustomFile::ChainStart();
  // The saved position is restored once per start, and only while open.
  if (!m_fileOpened || m_started) return;
  m_started = true;
  if (m_mpeg) {
    m_mpeg->SetFramePosition(static_cast<int32_t>(m_savedPosition));
  } else if (!Input()) {
    // A recording does not seek, so appending stays at the data end.
    m_wave->SetPosition(m_savedPosition);
  }
}

void TMMCustomWaveFile::ChainStop() {
  // Only the started flag is cleared; the file stays open.
  if (m_fileOpened && m_started) m_started = false;
  TMMCustomFile::ChainStop();
}

void TMMCustomWaveFile::ChainClose() {
  if (m_fileOpened) {
    // Stop comes first, so BufferLoad and Record no longer treat the source as started.
    ChainStop();
    // A recording that wrote nothing still gets a non-empty data chunk.
    if (Input() && !m_wroteData && m_wave->Block() && m_wave->Block()->Handle && m_wave->SampleCount() == 0) {
      const char zeros[4] = {0, 0, 0, 0};
      m_wave->WriteData(zeros, 4);
    }
    // m_mpegOpened is cleared before Close, so AbortRead no longer reaches the decoder once
    // closing begins.
    if (m_mpeg) {
      m_mpegOpened = false;
      m_mpeg->Close();
    } else {
      m_wave->CloseFile();
    }
    m_fileOpened = false;
    if (OnClose) RaiseOnMainThread(kEventClose);
  }
  TMMCustomFile::ChainClose();
}

void TMMCustomWaveFile::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  if (Input()) {
    // While recording, the input's data passes through the base source and is then written.
    TMMCustomFile::BufferLoad(lpWaveHdr, MoreBuffers);
    Record(lpWaveHdr);
    return;
  }
  // OnBufferLoad runs before every playback fill.
  if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
  // With no stream or data, the buffer ends empty and MoreBuffers is left as it was given.
  if (m_mpeg ? m_mpeg->Empty() : !m_wave->HasData()) {
    lpWaveHdr->dwBytesRecorded = 0;
    return;
  }
  // Before start or while disabled, the whole buffer is silence and more buffers are asked for.
  if (!m_started || !Enabled()) {
    std::memset(lpWaveHdr->lpData, m_silenceByte, lpWaveHdr->dwBufferLength);
    lpWaveHdr->dwBytesRecorded = lpWaveHdr->dwBufferLength;
    MoreBuffers = true;
    return;
  }
  if (m_mpeg) {
    // OnLooping fires when the decoder wrapped to its start.
    if (MpegSourceFill(*m_mpeg, lpWaveHdr, MoreBuffers) && OnLooping) OnLooping(this);
    return;
  }
  // ReadPlayData takes a 32-bit length, so larger buffers are capped at INT32_MAX.
  const int32_t length = static_cast<int32_t>(std::min<uint32_t>(lpWaveHdr->dwBufferLength, INT32_MAX));
  const int32_t n = m_wave->ReadPlayData(lpWaveHdr->lpData, length);
  lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(std::max(n, 0));
  // Nothing read leaves 0 bytes and MoreBuffers unchanged.
  if (n <= 0) return;
  if (m_wave->BytesLeft() > 0) {
    MoreBuffers = true;
    return;
  }
  TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
  // At the end of the data, the source starts again from position 0 only when the header loops and
  // SourceTakesLoop accepts it.
  if (hdr->Looping && SourceTakesLoop(*hdr, MoreBuffers)) {
    m_wave->SetPosition(0);
    if (OnLooping) OnLooping(this);
  }
}

void TMMCustomWaveFile::BufferReady(PWaveHdr lpWaveHdr) {
  // Recording also writes the buffers that come back ready.
  if (Input()) Record(lpWaveHdr);
  TMMCustomFile::BufferReady(lpWaveHdr);
}

// Writes nothing unless the file is open, started, enabled and named, and the buffer holds data.
void TMMCustomWaveFile::Record(PWaveHdr lpWaveHdr) {
  if (!m_fileOpened || !m_started || !Enabled() || FileName().empty() || lpWaveHdr->dwBytesRecorded == 0) return;
  // The free-space test asks for the IO buffer plus the data plus 10240 bytes. With the 8192-byte
  // minimum buffer and 4096 bytes, that is 22528 bytes.
  const int64_t bytes = lpWaveHdr->dwBytesRecorded;
  if (!HasFreeSpace(FileName(), m_wave->IOBufferSize() + bytes + 10240) ||
      m_wave->WriteData(lpWaveHdr->lpData, static_cast<int32_t>(bytes)) < 1) {
    // A full disk or a failed write ends the recording by closing the chain.
    ChainClose();
    return;
  }
  // Once data is written, ChainClose no longer pads the file with 4 zero bytes.
  m_wroteData = true;
}
