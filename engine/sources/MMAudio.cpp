/*
 * Keeps the registry of file classes that can open audio, and implements TMMCustomAudioFile, which
 * opens a file through the first class that accepts it and plays it as a chain. The chain runs
 * from the source through the ADPCM converter and the PCM converter to this component, linked by
 * Output; WalkChain applies open, start, stop, reset and close along it in that order. Position
 * comes from the delivered bytes. Each fill is shaped by a gain envelope of fade-in, volume with
 * normalisation and panning, and fade-out or stop fade. Looping, the end of the file and the
 * closing silence are handled here, with state shared with the fill thread changed under m_lock.
 */
#include "engine/sources/MMAudio.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/sources/MMAVFile.h"
#include "platform/FileCheck.h"

// ---------------------------------------------------------------------------
// File-type registry

namespace {

std::vector<TRegisterRec>& Registry() {
  static std::vector<TRegisterRec> registry;
  return registry;
}

// Names are unique: a class already registered keeps its place and the new record is dropped.
void InsertClass(const TMMFileClass& fileClass, int32_t priority) {
  auto& list = Registry();
  for (const TRegisterRec& r : list)
    if (r.FileClass.Name == fileClass.Name) return;
  // The new record goes before the first record whose priority is non-negative and greater than
  // its own, so equal priorities keep registration order and negative-priority records never stop
  // the search.
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const TRegisterRec& r) { return r.Priority >= 0 && r.Priority > priority; });
  list.insert(at, TRegisterRec{fileClass, priority});
}

void RegisterStandardClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Order of insertion: WAVE at 5, then MPEG at 1 lands in front of it, then AV at 10 goes last,
    // giving MPEG, WAVE, AV.
    InsertClass(WaveFileClass(), 5);
    InsertClass(MpegFileClass(), 1);
    // Behind both: the MPEG and WAVE classes keep every file they take.
    InsertClass(AVFileClass(), 10);
  });
}

// The items of a "text|pattern|text|pattern" filter.
std::vector<std::string> FilterItems(const std::string& filter) {
  // Empty items are kept: "a|b" gives two items, "a||b" three, and an empty filter one empty item.
  std::vector<std::string> items;
  size_t from = 0;
  for (;;) {
    const size_t bar = filter.find('|', from);
    items.push_back(filter.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return items;
}

}  // namespace

const std::vector<TRegisterRec>& FileClassRegistry() {
  // Both public entry points register the standard classes first, so a class registered by the
  // program is placed against them by priority.
  RegisterStandardClasses();
  return Registry();
}

void RegisterFileClass(const TMMFileClass& fileClass, int32_t priority) {
  RegisterStandardClasses();
  InsertClass(fileClass, priority);
}

TMMFileClass MpegFileClass() {
  TMMFileClass c;
  c.Name = "TMMMPEGFile";
  c.FileType = &TMMMPEGFile::ClassFileType;
  c.CanOpen = &TMMMPEGFile::ClassCanOpen;
  c.FilterString = &TMMMPEGFile::ClassFilterString;
  c.Extensions = &TMMMPEGFile::ClassExtensions;
  c.Create = [](TMMComponent* owner) -> TMMCustomFile* { return new TMMMPEGFile(owner); };
  return c;
}

TMMFileClass WaveFileClass() {
  TMMFileClass c;
  c.Name = "TMMWaveFile";
  c.FileType = &TMMWaveFile::ClassFileType;
  c.CanOpen = [](const std::string& name, void*, int32_t, void*) { return TMMWaveFile::ClassCanOpen(name); };
  c.FilterString = &TMMWaveFile::ClassFilterString;
  c.Extensions = &TMMWaveFile::ClassExtensions;
  c.Create = [](TMMComponent* owner) -> TMMCustomFile* { return new TMMWaveFile(owner); };
  return c;
}

TMMFileClass AVFileClass() {
  TMMFileClass c;
  c.Name = "TMMAVFile";
  c.FileType = &TMMAVFile::ClassFileType;
  c.CanOpen = [](const std::string& name, void*, int32_t, void*) { return TMMAVFile::ClassCanOpen(name); };
  c.FilterString = &TMMAVFile::ClassFilterString;
  c.Extensions = &TMMAVFile::ClassExtensions;
  c.Create = [](TMMComponent* owner) -> TMMCustomFile* { return new TMMAVFile(owner); };
  return c;
}

std::string AudioFileFilter() {
  const auto& list = FileClassRegistry();
  std::string joined;
  for (const TRegisterRec& r : list) {
    if (!joined.empty()) joined += "|";
    joined += r.FileClass.FilterString();
  }
  // A single class needs no combined entry.
  if (list.size() <= 1) return joined;
  const std::vector<std::string> items = FilterItems(joined);
  std::string patterns;
  // Items alternate caption and patterns, so odd indexes hold the pattern lists.
  for (size_t i = 1; i < items.size(); i += 2) {
    // Each item may list several patterns; each is taken once.
    size_t from = 0;
    const std::string& item = items[i];
    for (;;) {
      const size_t semi = item.find(';', from);
      const std::string pattern = item.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
      // A pattern is added only when it does not already occur anywhere in the list built so far.
      if (!pattern.empty() && patterns.find(pattern) == std::string::npos) {
        if (!patterns.empty()) patterns += ";";
        patterns += pattern;
      }
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
  }
  // The combined entry comes first, "All Audio Files (P)|P", followed by every class's own pairs.
  return "All Audio Files (" + patterns + ")|" + patterns + "|" + joined;
}

// ---------------------------------------------------------------------------
// Gain envelope

void TMMFadeList::Sort() {
  // Stable, so points at the same position keep the order they were added in.
  std::stable_sort(m_points.begin(), m_points.end(),
                   [](const EnvelopePoint& a, const EnvelopePoint& b) { return a.Position < b.Position; });
}

int32_t TMMFadeList::NextPoint(int64_t bytes) const {
  // Index of the first point after bytes: with points at 0, 100 and 200, bytes 100 gives 2 and
  // bytes 250 gives 3, the count.
  const auto it = std::upper_bound(m_points.begin(), m_points.end(), bytes,
                                   [](int64_t v, const EnvelopePoint& p) { return v < p.Position; });
  return static_cast<int32_t>(it - m_points.begin());
}

int32_t TMMFadeList::VolumeAt(int64_t bytes) const {
  const int32_t next = NextPoint(bytes);
  // Before the first point or at and after the last, the volume is 0.
  if (next < 1 || next >= Count()) return 0;
  const EnvelopePoint& a = m_points[static_cast<size_t>(next - 1)];
  const EnvelopePoint& b = m_points[static_cast<size_t>(next)];
  if (a.Position == b.Position) return 0;
  // Linear between the two points: a at 0 with 0 and b at 1000 with 16384 give 4096 at byte 250.
  return static_cast<int32_t>(a.Volume + int64_t{b.Volume - a.Volume} * (bytes - a.Position) / (b.Position - a.Position));
}

void PanGains(int32_t volume, int32_t panning, int32_t& left, int32_t& right) {
  left = right = volume;
  // Positive panning lowers only the left gain, negative only the right, and 0 leaves both at
  // volume: volume 16384 with panning 16384 gives left 8192, right 16384, and panning 32768
  // silences the left.
  if (panning > 0) {
    left = static_cast<int32_t>(int64_t{volume} * (32768 - panning) / 32768);
  } else {
    right = static_cast<int32_t>(int64_t{volume} * (32768 + panning) / 32768);
  }
}

namespace {

// Gains move from (l0, r0) at frame 0 towards (l1, r1) at frame total;
// frames 0 .. count - 1 of that stretch are processed.
template <class Sample>
void GainStretch(Sample* s, int channels, int64_t count, int64_t total, int32_t l0, int32_t r0, int32_t l1, int32_t r1) {
  // Gains are in 1/16384 units: 16384 leaves a sample as it is and 8192 halves it, so 16-bit 1000
  // becomes 500. 8-bit samples are unsigned around 128 and are centred before scaling.
  constexpr bool kEight = sizeof(Sample) == 1;
  constexpr int kZero = kEight ? 128 : 0;
  for (int c = 0; c < channels; ++c) {
    // Even channels take the left gains and odd ones the right; mono uses the left.
    const bool isLeft = (c % 2) == 0 || channels == 1;
    const int32_t g0 = isLeft ? l0 : r0, g1 = isLeft ? l1 : r1;
    // Unity from start to end: the channel is left untouched.
    if (g0 == 16384 && g1 == 16384) continue;
    Sample* p = s + c;
    // Zero from start to end: the channel is filled with silence directly.
    if (g0 == 0 && g1 == 0) {
      for (int64_t k = 0; k < count; ++k, p += channels) *p = static_cast<Sample>(kZero);
      continue;
    }
    for (int64_t k = 0; k < count; ++k, p += channels) {
      // The gain for frame k runs from g0 at k = 0 towards g1 at k = total; stopping at count <
      // total leaves it short of g1.
      const int64_t g = g0 + (int64_t{g1 - g0} * k) / total;
      const int64_t v = ((int64_t{*p} - kZero) * g) >> 14;
      if constexpr (kEight) {
        *p = static_cast<Sample>(std::clamp<int64_t>(v + 128, 0, 255));
      } else {
        *p = static_cast<Sample>(std::clamp<int64_t>(v, -32768, 32767));
      }
    }
  }
}

}  // namespace

void ApplyEnvelope(TMMFadeList& env, const WAVEFORMATEX* f, void* data, int32_t bytes) {
  // Only 8- and 16-bit PCM is shaped; any other data passes unchanged.
  if (!f || !data || bytes <= 0 || f->wFormatTag != WAVE_FORMAT_PCM || f->nBlockAlign == 0 || f->nChannels == 0) return;
  if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return;
  const int32_t align = f->nBlockAlign;
  const int channels = f->nChannels;
  auto* p = static_cast<uint8_t*>(data);
  // Whole frames only; a trailing partial frame is not touched.
  int64_t left = bytes / align;
  while (left > 0) {
    // Past the last point, the gain holds at the current values for the rest of the buffer.
    int32_t tl = env.CurrentLeft, tr = env.CurrentRight;
    int64_t total = left;
    const bool toPoint = env.CurrentIndex < env.Count();
    if (toPoint) {
      const EnvelopePoint& pt = env.Items(env.CurrentIndex);
      const int64_t dist = pt.Position - env.CurrentPosition;
      // A point already reached: its gains become current at once and the next point is taken.
      if (dist <= 0) {
        env.CurrentLeft = pt.LeftGain;
        env.CurrentRight = pt.RightGain;
        ++env.CurrentIndex;
        continue;
      }
      tl = pt.LeftGain;
      tr = pt.RightGain;
      // Frames needed to reach the point, rounded up: align 4 with 10 bytes to go gives 3 frames.
      total = (dist + align - 1) / align;
    }
    const int64_t count = std::min(total, left);
    if (f->wBitsPerSample == 16) {
      GainStretch(reinterpret_cast<int16_t*>(p), channels, count, total, env.CurrentLeft, env.CurrentRight, tl, tr);
    } else {
      GainStretch(p, channels, count, total, env.CurrentLeft, env.CurrentRight, tl, tr);
    }
    p += count * align;
    left -= count;
    env.CurrentPosition += count * align;
    // When the point is reached inside this buffer, its gains become current. Otherwise the
    // current gains move count / total of the way, and the next buffer picks up from there.
    if (count == total && toPoint) {
      env.CurrentLeft = tl;
      env.CurrentRight = tr;
      ++env.CurrentIndex;
    } else if (toPoint) {
      env.CurrentLeft = static_cast<int32_t>(env.CurrentLeft + int64_t{tl - env.CurrentLeft} * count / total);
      env.CurrentRight = static_cast<int32_t>(env.CurrentRight + int64_t{tr - env.CurrentRight} * count / total);
    }
  }
}

// ---------------------------------------------------------------------------
// TMMCustomAudioFile

TMMCustomAudioFile::TMMCustomAudioFile(TMMComponent* owner) : TMMBaseAudioFile(owner) {
  // Chain order: m_adpcm feeds m_pcm, and m_pcm feeds this component.
  m_adpcm = new TMMADPCMConverter(this);
  m_pcm = new TMMPCMConverter(this);
  m_adpcm->SetOutput(m_pcm);
  // The PCM converter becomes this component's Input through its Output link.
  SetAcceptsInputLink(true);
  m_pcm->SetOutput(this);
  SetAcceptsInputLink(false);
}

TMMCustomAudioFile::~TMMCustomAudioFile() {
  // The chain closes before any of its components is deleted.
  MarkDestroying();
  try {
    ChainClose();
  } catch (...) {
    // Closing a component that is going away must not throw.
  }
  delete m_source;
  m_source = nullptr;
  delete m_pcm;
  m_pcm = nullptr;
  delete m_adpcm;
  m_adpcm = nullptr;
}

std::string TMMCustomAudioFile::FileName() const { return IsEmpty() ? std::string() : m_source->FileName(); }

bool TMMCustomAudioFile::IsEmpty() const { return !m_source || m_source->IsEmpty(); }

TMMAudioFileType TMMCustomAudioFile::FileType() const { return IsEmpty() ? ftNone : m_source->FileType(); }

int32_t TMMCustomAudioFile::BlockBytes() const { return IsEmpty() ? 0 : m_source->BlockBytes(); }

void TMMCustomAudioFile::ResetLength() { m_length = 0; }

// The fill value for silence: 128 for 8-bit PCM, 0 for anything else.
uint8_t TMMCustomAudioFile::SilenceByte() const {
  const WAVEFORMATEX* f = WaveFormat();
  return (f && f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 8) ? 128 : 0;
}

void TMMCustomAudioFile::SetFileName(const std::string& value) {
  if (Destroying()) return;
  TMMLock lock(m_lock);
  // The same name does nothing; any other name closes the current file first, and an empty name
  // just leaves it closed.
  if (value == FileName()) return;
  CloseFileSource();
  if (value.empty()) return;
  if (!IsResourceName(value)) {
    // Only a regular file is audio. A pipe or a device is refused before any
    // file class opens it, since opening a pipe waits for a writer.
    const cuewell::platform::FileCheck check = cuewell::platform::CheckRegularFile(value);
    // A missing file leaves the component empty without an error.
    if (check.State == cuewell::platform::FileState::Missing) return;
    if (check.State == cuewell::platform::FileState::NotRegular) {
      // The converter is detached from the closed source before the error is raised.
      m_adpcm->SetInput(nullptr);
      throw EMMAudioError(EngineMessage(msgNotValidAudiofile));
    }
  }
  // Classes are asked in registry order; the first that accepts the name opens it, and if that
  // open throws, no other class is tried.
  for (const TRegisterRec& r : FileClassRegistry()) {
    if (!r.FileClass.CanOpen(value, m_decryptCallback, m_decryptMode, m_decryptData)) continue;
    TryOpen(r.FileClass, value);
    return;
  }
  m_adpcm->SetInput(nullptr);
  throw EMMAudioError(EngineMessage(msgNotValidAudiofile));
}

void TMMCustomAudioFile::TryOpen(const TMMFileClass& fileClass, const std::string& name) {
  try {
    m_source = fileClass.Create(this);
    m_source->SetEnabled(m_enabled);
    // Changes in the source are passed on as this component's OnChange.
    m_source->OnChanged = [this](TMMDSPComponent*) {
      if (OnChange) OnChange(this);
    };
    // MPEG sources also report when their length settles, and they receive the decrypt settings
    // before their file is set.
    if (fileClass.FileType() == ftMpeg) {
      auto* mpeg = static_cast<TMMMPEGFile*>(m_source);
      mpeg->OnLengthChanged = [this](TMMDSPComponent*) {
        SourceLengthChanged();
        if (OnChange) OnChange(this);
      };
      mpeg->SetDecryptCallback(m_decryptCallback, m_decryptData);
      mpeg->SetDecryptMode(static_cast<uint8_t>(m_decryptMode));
    }
    if (OnFileLoading) OnFileLoading(this);
    m_source->SetFileName(name);
    // Until the source reports otherwise, both the fade-out start and the length are the source's
    // whole time in ms.
    m_fadeOutStart = m_source->Time();
    // Usable is asked of an enabled converter: a disabled one needs nothing
    // and so always answers yes. The converter is still disabled from the
    // last file when that one was a codec it does not decode; asked then, it
    // would enable itself for this codec and refuse to open at the start.
    m_adpcm->SetEnabled(true);
    m_adpcm->SetInput(m_source);
    m_adpcm->SetEnabled(m_adpcm->Usable());
    m_positionBase = 0;
    m_length = m_fadeOutStart;
  } catch (...) {
    delete m_source;
    m_source = nullptr;
    m_length = m_fadeOutStart = 0;
    throw;
  }
  if (OnFileLoaded) OnFileLoaded(this);
}

// Main thread: the file source's length turned from an estimate into the
// count of its frames. The fade-out follows the end as SetFades places it (a
// stop fade under way stays), and a playing file's envelope with it.
void TMMCustomAudioFile::SourceLengthChanged() {
  TMMLock lock(m_lock);
  if (!m_source) return;
  const int32_t length = m_source->Time();
  if (length == m_length) return;
  m_length = length;
  // Example: length 10000, fade-out 2000 and fade-in 500 give a start of 8000; the start never
  // falls before the fade-in's end.
  if (!m_stopFade) m_fadeOutStart = std::max(m_length - m_fadeOut, m_fadeIn);
  if (!m_started) return;
  // A playing file also gets its byte budget and envelope recomputed for the new end.
  m_bytesToDeliver = WaveFormat() ? MsToBytes64(WaveFormat(), std::max(m_length - m_positionBase, 0)) : 0;
  Rebuild(true);
}

void TMMCustomAudioFile::CloseFileSource() {
  TMMLock lock(m_lock);
  if (m_source) {
    // m_source is cleared before the old source closes, so a throwing close still leaves the
    // component empty and the source deleted.
    TMMCustomFile* source = m_source;
    m_source = nullptr;
    try {
      source->SetFileName("");
    } catch (...) {
      delete source;
      throw;
    }
    delete source;
  }
  // Fades and length belong to the file and are cleared with it.
  m_bytesDelivered = 0;
  m_fadeIn = m_fadeOut = m_fadeOutStart = 0;
  m_length = 0;
}

void TMMCustomAudioFile::SetEnabled(bool value) {
  if (value == m_enabled) return;
  m_enabled = value;
  if (m_source) m_source->SetEnabled(value);
}

void TMMCustomAudioFile::BeginDelivery(int32_t base) {
  m_endReached = m_silenceSent = false;
  m_bytesDelivered = 0;
  m_positionBase = base;
  // Bytes still to deliver, from base to the end: a 10000 ms file started at 4000 gets 6000 ms
  // worth.
  m_bytesToDeliver = WaveFormat() ? MsToBytes64(WaveFormat(), std::max(m_length - base, 0)) : 0;
}

void TMMCustomAudioFile::ResetConverters() {
  // Data the converters still hold from the old position is dropped.
  m_adpcm->ChainReset();
  m_pcm->ChainReset();
}

int32_t TMMCustomAudioFile::Position() const {
  if (m_started && WaveFormat()) {
    // While playing, the position is where delivery began plus what this component has handed out,
    // not where the source has read to.
    const int64_t ms = m_positionBase + BytesToMs64(WaveFormat(), m_bytesDelivered);
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
  }
  return IsEmpty() ? 0 : m_source->Position();
}

void TMMCustomAudioFile::SetPosition(int32_t value) {
  TMMLock lock(m_lock);
  // Clamped to 0..length ms.
  const int32_t t = std::clamp(value, 0, m_length);
  if (!IsEmpty()) m_source->SetPosition(t);
  if (!m_started) return;
  // When playing, delivery restarts at t, the converters are emptied and the envelope is rebuilt
  // there.
  BeginDelivery(t);
  ResetConverters();
  RebuildEnvelope();
}

void TMMCustomAudioFile::SetVolume(int32_t value) {
  // 0..32768, where 16384 is unity gain and 32768 doubles.
  value = std::clamp(value, 0, 32768);
  if (value == m_volume) return;
  m_volume = value;
  if (m_started) RebuildEnvelope();
}

void TMMCustomAudioFile::SetNormalizeGain(int32_t value) {
  // 16384 is unity, up to 1024 times that.
  value = std::clamp(value, 0, 16384 * 1024);
  TMMLock lock(m_lock);
  // Stored for the next start even when unchanged or not playing; ChainStart copies it into
  // m_normalize.
  m_normalizeNext = value;
  if (value == m_normalize) return;
  m_normalize = value;
  if (m_started) Glide();
}

// A playing cart's new gain: the envelope is rebuilt for it, but the gain the
// fill stands at now moves to the new envelope's over kGlideMs from the
// delivered position, so the level never jumps (no click). Under the lock.
void TMMCustomAudioFile::Glide() {
  const WAVEFORMATEX* f = WaveFormat();
  if (IsEmpty() || !f || !m_envelopeEnabled) return;
  // The gains the fill stands at now, kept across the rebuild.
  const int32_t left = m_envelope.CurrentLeft, right = m_envelope.CurrentRight;
  Rebuild(true);
  const int64_t at = m_envelope.CurrentPosition;
  // The glide lasts at least one frame.
  const int64_t to = at + std::max<int64_t>(MsToBytes64(f, kGlideMs), f->nBlockAlign);
  // The glide point carries the rebuilt envelope's volume at its position, so the new envelope
  // continues from it without a step.
  EnvelopePoint point{to, m_envelope.VolumeAt(to), 0, 0, 0};
  PanGains(point.Volume, m_panning, point.LeftGain, point.RightGain);
  m_envelope.Add(point);
  m_envelope.Sort();
  // The current gains are set back to the old ones, so ApplyEnvelope ramps from them to the glide
  // point.
  m_envelope.CurrentIndex = m_envelope.NextPoint(at);
  m_envelope.CurrentLeft = left;
  m_envelope.CurrentRight = right;
}

void TMMCustomAudioFile::SetPanning(int32_t value) {
  value = std::clamp(value, -32768, 32768);
  if (value == m_panning) return;
  m_panning = value;
  if (m_started) RebuildEnvelope();
}

int32_t TMMCustomAudioFile::MpegTrailingHeader() const {
  // Only MPEG sources have a trailing header; other sources report 0.
  return (!IsEmpty() && FileType() == ftMpeg) ? m_source->TrailingHeader() : 0;
}

void TMMCustomAudioFile::SetMpegTrailingHeader(int32_t value) {
  if (!IsEmpty() && FileType() == ftMpeg) m_source->SetTrailingHeader(value);
}

void TMMCustomAudioFile::SetFades(int32_t fadeIn, int32_t fadeOut, int32_t) {
  TMMLock lock(m_lock);
  m_fadeIn = std::max(fadeIn, 0);
  m_fadeOut = std::max(fadeOut, 0);
  // Example: length 10000, fade-in 500 and fade-out 2000 give a fade-out start of 8000; a fade-out
  // longer than the file starts at the fade-in's end.
  m_fadeOutStart = std::max(m_length - m_fadeOut, m_fadeIn);
  RebuildEnvelope();
}

void TMMCustomAudioFile::FadeOut(int32_t ms) {
  TMMLock lock(m_lock);
  if (!m_started) return;
  // Only the first stop fade saves the planned fade, so repeated calls keep the original for
  // UndoStopFade.
  if (!m_stopFade) {
    m_savedFadeOutStart = m_fadeOutStart;
    m_savedFadeOut = m_fadeOut;
  }
  m_stopFade = true;
  const int32_t position = Position();
  m_fadeOutStart = position;
  // The fade runs from now and lasts no longer than what remains: at 9000 of 10000 ms, 3000
  // becomes 1000.
  m_fadeOut = std::max(std::min(ms, m_length - position), 0);
  RebuildEnvelope();
}

void TMMCustomAudioFile::UndoStopFade() {
  if (m_stopFade) {
    m_fadeOutStart = m_savedFadeOutStart;
    m_fadeOut = m_savedFadeOut;
  }
  m_stopFade = false;
  // The early end is cleared with the stop fade.
  m_endsEarly = false;
}

void TMMCustomAudioFile::RebuildEnvelope() { Rebuild(true); }

// Without a fade-out the gain holds Volume to the end of the file, and a loop
// wrap (rampIn false) starts at full gain, so that neither the last
// millisecond of a cart nor the loop point is muted.
void TMMCustomAudioFile::Rebuild(bool rampIn) {
  TMMLock lock(m_lock);
  const WAVEFORMATEX* f = WaveFormat();
  if (IsEmpty() || !f || !m_envelopeEnabled) return;
  m_envelope.Clear();
  // The hold ends at a, kept within 1..length - 1 ms, and the fade-in ends at b, before a.
  const int32_t a = std::max(std::min(m_fadeOutStart, m_length - 1), 1);
  const int32_t b = std::max(std::min(m_fadeIn, a - 1), 0);
  // An end before the last millisecond lets FillLocked stop once that fade is done.
  m_endsEarly = a < m_length - 1;
  // Unity normalisation leaves Volume exactly as it is.
  const int32_t volume =
      m_normalize == 16384 ? m_volume
                           : static_cast<int32_t>(std::min<int64_t>((int64_t{m_volume} * m_normalize) >> 14, INT32_MAX / 4));
  int32_t l = 0, r = 0;
  PanGains(volume, m_panning, l, r);
  auto bytes = [&](int64_t ms) { return MsToBytes64(f, std::max<int64_t>(ms, 0)); };
  // Example with length 10000, fade-in 500, fade-out start 8000, fade-out 2000 and base 0: 0 at 0
  // ms, volume at 501, volume at 8000, 0 at 10000, 0 at 20000.
  if (rampIn) {
    m_envelope.Add({0, 0, 0, 0, 0});
    // Playback started part-way fades in from its start position, not from 0.
    if (m_positionBase > 0) m_envelope.Add({bytes(m_positionBase), 0, 0, 0, 0});
    m_envelope.Add({bytes(int64_t{m_positionBase} + b + 1), volume, l, r, 0});
  } else {
    m_envelope.Add({0, volume, l, r, 0});
  }
  m_envelope.Add({bytes(a), volume, l, r, 0});
  if (m_fadeOut > 0 || m_stopFade) {
    m_envelope.Add({bytes(int64_t{a} + m_fadeOut), 0, 0, 0, 0});
    // The last point lies 10000 ms past the end, so the envelope still covers data beyond the
    // stated length.
    m_envelope.Add({bytes(int64_t{m_length} + 10000), 0, 0, 0, 0});
  } else {
    m_envelope.Add({bytes(int64_t{m_length} + 10000), volume, l, r, 0});
  }
  m_envelope.Sort();
  // The envelope resumes at the current position with the gain it has there.
  const int64_t at = bytes(Position());
  m_envelope.CurrentPosition = at;
  m_envelope.CurrentIndex = m_envelope.NextPoint(at);
  PanGains(m_envelope.VolumeAt(at), m_panning, m_envelope.CurrentLeft, m_envelope.CurrentRight);
}

// ---------------------------------------------------------------------------
// Chain operations

void TMMCustomAudioFile::ChainOpen() {
  if (!m_opened) {
    // The flags are reset only on the first open.
    m_endReached = m_silenceSent = false;
    m_opened = true;
  }
  TMMBaseAudioFile::ChainOpen();
}

void TMMCustomAudioFile::ChainStart() {
  {
    TMMLock lock(m_lock);
    if (!m_started && !IsEmpty()) {
      // A normalise gain set while stopped takes effect here.
      m_normalize = m_normalizeNext;
      // Delivery starts where the source stands.
      BeginDelivery(m_source->Position());
      RebuildEnvelope();
      m_started = true;
    }
  }
  TMMBaseAudioFile::ChainStart();
}

void TMMCustomAudioFile::ChainStop() {
  {
    TMMLock lock(m_lock);
    if (m_started) {
      // With both flags set, fills after a stop return nothing, not even the closing silence.
      m_endReached = m_silenceSent = true;
      UndoStopFade();
      m_started = false;
    }
  }
  TMMBaseAudioFile::ChainStop();
}

void TMMCustomAudioFile::ChainReset() {
  {
    TMMLock lock(m_lock);
    if (m_opened) {
      m_endReached = m_silenceSent = false;
      m_bytesDelivered = 0;
      // Delivery restarts from the current position, and any stop fade is undone.
      BeginDelivery(Position());
      UndoStopFade();
      RebuildEnvelope();
    }
  }
  TMMBaseAudioFile::ChainReset();
}

void TMMCustomAudioFile::ChainClose() {
  if (m_opened) {
    m_endReached = m_silenceSent = true;
    m_opened = false;
  }
  TMMBaseAudioFile::ChainClose();
}

void TMMCustomAudioFile::WalkChain(void (TMMDSPComponent::*operation)(), int32_t bufferSize) {
  // From the source, or from the ADPCM converter when there is none, along Output links down to
  // and including this component.
  TMMDSPComponent* top = m_source ? static_cast<TMMDSPComponent*>(m_source) : m_adpcm;
  for (TMMDSPComponent* c = top; c; c = c == this ? nullptr : c->Output()) {
    // A negative bufferSize leaves the buffer sizes as they are.
    if (bufferSize >= 0) c->SetBufferSize(bufferSize);
    (c->*operation)();
  }
}

void TMMCustomAudioFile::OpenChain(int32_t bufferSize) {
  // Only a component at the end of its chain (no Output) drives the chain, and only when its state
  // calls for the operation.
  if (Output() || m_opened) return;
  WalkChain(&TMMDSPComponent::ChainOpen, bufferSize);
}

void TMMCustomAudioFile::StartChain() {
  if (Output() || m_started) return;
  WalkChain(&TMMDSPComponent::ChainStart);
}

void TMMCustomAudioFile::StopChain() {
  if (Output() || !m_started) return;
  WalkChain(&TMMDSPComponent::ChainStop);
}

void TMMCustomAudioFile::ResetChain() {
  if (Output() || !m_opened || !m_started) return;
  WalkChain(&TMMDSPComponent::ChainReset);
}

void TMMCustomAudioFile::CloseChain() {
  if (Output() || !m_opened) return;
  WalkChain(&TMMDSPComponent::ChainClose);
}

int32_t TMMCustomAudioFile::ReadBuffer(void* data, int32_t length, bool& MoreBuffers) {
  MoreBuffers = false;
  if (!m_opened || !m_started || length <= 0) return 0;
  // A pull read: the caller's buffer is wrapped in a header for BufferLoad.
  TMMWaveHdr hdr{};
  hdr.wh.lpData = static_cast<char*>(data);
  hdr.wh.dwBufferLength = static_cast<uint32_t>(length);
  BufferLoad(&hdr.wh, MoreBuffers);
  return static_cast<int32_t>(hdr.wh.dwBytesRecorded);
}

void TMMCustomAudioFile::AbortRead() {
  if (m_opened && m_started && m_source) m_source->AbortRead();
}

void TMMCustomAudioFile::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  if (!m_opened || !m_started) return;
  try {
    TMMLock lock(m_lock);
    // The lock is held for the whole fill.
    FillLocked(lpWaveHdr, MoreBuffers);
  } catch (const std::exception&) {
    bool handled = false;
    // OnError may mark the error handled; then up to 4 bytes of silence stand in for the buffer,
    // otherwise the exception goes on.
    if (OnError) OnError(this, handled);
    if (!handled) throw;
    const uint32_t n = std::min<uint32_t>(4, lpWaveHdr->dwBufferLength);
    FillBytes(lpWaveHdr->lpData, n, SilenceByte());
    lpWaveHdr->dwBytesRecorded = n;
  }
}

void TMMCustomAudioFile::FillLocked(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
  // After the end, fills record nothing.
  if (lpWaveHdr->dwBufferLength < 1 || m_endReached) {
    lpWaveHdr->dwBytesRecorded = 0;
  } else {
    // The file source must not wrap by itself: looping is this component's.
    const uint32_t looping = hdr->Looping;
    hdr->Looping = 0;
    TMMBaseAudioFile::BufferLoad(lpWaveHdr, MoreBuffers);
    hdr->Looping = looping ? MMTrue : 0;
    // The recorded count is never more than the buffer length.
    lpWaveHdr->dwBytesRecorded = std::min(lpWaveHdr->dwBytesRecorded, lpWaveHdr->dwBufferLength);
    m_bytesDelivered += lpWaveHdr->dwBytesRecorded;
    // Gains are applied only to the recorded bytes.
    if (m_envelopeEnabled)
      ApplyEnvelope(m_envelope, WaveFormat(), lpWaveHdr->lpData, static_cast<int32_t>(lpWaveHdr->dwBytesRecorded));
  }
  // Ended means no data, no more from upstream, or an early fade-out that has finished.
  const bool ended = lpWaveHdr->dwBytesRecorded == 0 || !MoreBuffers ||
                     (m_endsEarly && Position() >= m_fadeOutStart + m_fadeOut);
  if (!ended) return;
  MoreBuffers = false;
  m_endReached = true;
  // A stop fade never loops. A loop restarts at 0, empties the converters, rebuilds the envelope
  // without a ramp-in so the wrap keeps full gain, and goes on.
  if (!m_stopFade && hdr->Looping && SourceTakesLoop(*hdr, MoreBuffers)) {
    if (!IsEmpty()) m_source->SetPosition(0);
    BeginDelivery(0);
    ResetConverters();
    Rebuild(false);
    MoreBuffers = true;
    hdr->Looped = MMTrue;
    m_endReached = false;
  }
  // Once per end, an empty fill gets up to 4 bytes of silence instead.
  if (lpWaveHdr->dwBytesRecorded == 0 && m_endReached && !m_silenceSent) {
    const uint32_t n = std::min<uint32_t>(4, lpWaveHdr->dwBufferLength);
    FillBytes(lpWaveHdr->lpData, n, SilenceByte());
    lpWaveHdr->dwBytesRecorded = n;
    m_silenceSent = true;
  }
}
