/*
 * Plays files through a separately loaded decoder module and delivers its output as 16-bit PCM to
 * the chain. Module() binds the module's open entry once, and OpenAVDecoder uses it to create a
 * decoder per file. ClassCanOpen decides by extension, or, for a name without one, by opening a
 * decoder, which it keeps as the probe. SetFileName takes that probe when the same name follows
 * and otherwise opens the file anew. From then on length, positions and BufferLoad all go through
 * the decoder and m_format, the PCM format built from its stream info.
 */
#include "engine/sources/MMAVFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "platform/DynLib.h"

namespace cp = cuewell::platform;

namespace {

// The module's entry point, bound once (the module stays loaded); null when
// it cannot be loaded, with the loader's reason.
struct AVModule {
  CuewellAVOpenProc open = nullptr;
  std::string error;
};

const AVModule& Module() {
  // The lambda runs once while the static initialises; a concurrent first caller waits for it,
  // which lets WarmUpAVFileClass start the load early.
  static const AVModule module = [] {
    AVModule m;
    cp::LibHandle lib = cp::LoadLibrary("libcuewell_avfile.so");
    // A failed load leaves open null and keeps the loader's text, so every later call reports that
    // reason without loading again.
    if (!lib) {
      m.error = "the decoder module libcuewell_avfile.so cannot be loaded (" + cp::LastLibraryError() + ")";
      return m;
    }
    m.open = cp::GetProc<CuewellAVOpenProc>(lib, "CuewellAVOpen");
    if (!m.open) m.error = "the decoder module libcuewell_avfile.so is damaged";
    return m;
  }();
  return module;
}

// A decoder opened by a probe (a name without extension), taken by the load
// that follows it instead of opening the file again.
std::mutex g_probeLock;
// The name the probe decoder was opened for; guarded by g_probeLock together with g_probe.
std::string g_probeName;
std::unique_ptr<cuewell::av::Decoder> g_probe;

// Everything after the last '/', or the whole path when there is none.
std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The name's extension ("flac"), lower case; empty when it has none.
std::string Extension(const std::string& fileName) {
  // Separators are backslash, colon and slash; a dot before the last one belongs to a directory,
  // so dir.v1/track has no extension and Song.FLAC gives flac.
  const size_t cut = fileName.find_last_of("\\:/");
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return {};
  std::string ext = fileName.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Each group: its caption and its patterns.
struct FilterGroup {
  const char* caption;
  const char* patterns;
};
constexpr FilterGroup kGroups[] = {
    {"FLAC Files", "*.flac"},
    {"Ogg Vorbis and Opus Files", "*.ogg;*.oga;*.opus;*.spx"},
    {"AAC and ALAC Files", "*.m4a;*.m4b;*.mp4;*.aac;*.caf"},
    {"AIFF Files", "*.aif;*.aiff;*.aifc"},
    {"Other Audio Files", "*.wma;*.asf;*.ape;*.wv;*.mpc;*.tta;*.tak;*.ac3;*.eac3;*.dts;*.mka;*.webm;*.w64;*.au;*.snd;*.voc;*.amr"},
};

}  // namespace

void WarmUpAVFileClass() {
  // Detached: nothing waits for the load here; a later Module() call waits only while the load is
  // still running.
  std::thread([] { (void)Module(); }).detach();
}

std::unique_ptr<cuewell::av::Decoder> OpenAVDecoder(const std::string& fileName, std::string& error) {
  const AVModule& m = Module();
  if (!m.open) {
    error = m.error;
    return nullptr;
  }
  // Zeroed so that a decoder giving no reason leaves an empty string, which is then replaced by a
  // generic text.
  char why[256] = {0};
  // The module's raw decoder pointer is owned by the unique_ptr from here on.
  std::unique_ptr<cuewell::av::Decoder> d(m.open(fileName.c_str(), why, sizeof why));
  if (!d) error = why[0] ? why : "it does not decode";
  return d;
}

std::string TMMAVFile::ClassExtensions() {
  std::string list;
  for (const FilterGroup& g : kGroups) {
    // Groups are joined with ';' into one list, *.flac;*.ogg;... .
    if (!list.empty()) list += ";";
    list += g.patterns;
  }
  return list;
}

bool TMMAVFile::ClassListsExtension(const std::string& fileName) {
  // The extension whole (the other classes' substring test would give this
  // class "x.mp" for its ".mp4").
  const std::string ext = Extension(fileName);
  // Semicolons on both sides make the match whole: "x.mp4" looks for ";*.mp4;" and finds it, while
  // "x.mp" looks for ";*.mp;" and does not.
  return !ext.empty() && (";" + ClassExtensions() + ";").find(";*." + ext + ";") != std::string::npos;
}

std::string TMMAVFile::ClassFilterString() {
  std::string filter;
  for (const FilterGroup& g : kGroups) {
    if (!filter.empty()) filter += "|";
    // Each group adds a caption and its patterns: FLAC Files (*.flac)|*.flac.
    filter += std::string(g.caption) + " (" + g.patterns + ")|" + g.patterns;
  }
  return filter;
}

bool TMMAVFile::ClassCanOpen(const std::string& fileName) {
  if (fileName.empty() || IsResourceName(fileName)) return false;
  const bool named = !Extension(fileName).empty();
  // A name with an extension outside the list is refused before the disk is touched.
  if (named && !ClassListsExtension(fileName)) return false;
  struct stat st {};
  // Only an existing regular file is taken; pipes, devices and directories are refused.
  if (stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Listed names are not decoded here; a bad file fails later in SetFileName with its reason.
  if (named) return Module().open != nullptr;
  std::string error;
  auto decoder = OpenAVDecoder(fileName, error);
  if (!decoder) return false;
  // The probe replaces any earlier one and waits for the SetFileName that follows.
  std::lock_guard<std::mutex> lock(g_probeLock);
  g_probeName = fileName;
  g_probe = std::move(decoder);
  return true;
}

TMMAVFile::TMMAVFile(TMMComponent* owner) : TMMCustomFile(owner) {}

TMMAVFile::~TMMAVFile() {
  MarkDestroying();
  try {
    ChainClose();
  } catch (...) {
    // A source that is going away closes quietly.
  }
}

void TMMAVFile::SetFileName(const std::string& value) {
  // Selecting the open file again does nothing; the same name without a decoder is tried again.
  if (value == m_fileName && m_decoder) return;
  m_decoder.reset();
  m_fileName.clear();
  std::unique_ptr<cuewell::av::Decoder> decoder;
  std::string error;
  if (!value.empty()) {
    {
      std::lock_guard<std::mutex> lock(g_probeLock);
      // The probe is used only for the same name and is cleared either way, so it never outlives
      // the next selection.
      if (g_probe && g_probeName == value) decoder = std::move(g_probe);
      g_probe.reset();
      g_probeName.clear();
    }
    if (!decoder) decoder = OpenAVDecoder(value, error);
  }
  // OnChange fires before the source changes, and OnChanged after it on both success and failure.
  if (OnChange) OnChange(this);
  if (decoder) {
    const cuewell::av::StreamInfo& info = decoder->Info();
    // Output is always 16-bit PCM with the stream's channel count and rate, whatever the codec.
    MakePCMFormat(m_format, 16, info.Channels, info.SampleRate);
    m_decoder = std::move(decoder);
    m_fileName = value;
  }
  // When the format cannot be set, the source is emptied, listeners are told, and the exception
  // goes on.
  try {
    SetWaveFormat(m_decoder ? &m_format : nullptr);
  } catch (...) {
    m_decoder.reset();
    m_fileName.clear();
    if (OnChanged) OnChanged(this);
    throw;
  }
  if (OnChanged) OnChanged(this);
  // Thrown only after OnChanged, so listeners have already seen the empty source.
  if (!value.empty() && !m_decoder) throw EMMAudioError("Cannot play " + BaseName(value) + ": " + error);
}

int64_t TMMAVFile::Frames() const { return m_decoder ? m_decoder->Info().Frames : 0; }

std::string TMMAVFile::CodecName() const { return m_decoder ? m_decoder->Info().Codec : std::string(); }

int32_t TMMAVFile::BlockBytes() const {
  if (!m_decoder) return 0;
  // Example: FrameSamples 1152 with stereo 16-bit (nBlockAlign 4) gives 4608 bytes; a stream
  // reporting 0 counts as one frame.
  return std::max<int32_t>(m_decoder->Info().FrameSamples, 1) * m_format.nBlockAlign;
}

int32_t TMMAVFile::Time() const {
  if (!m_decoder) return 0;
  // Frames to ms, capped at INT32_MAX: 441000 frames at 44100 Hz are 10000 ms.
  return static_cast<int32_t>(std::min<int64_t>(Frames() * 1000 / m_format.nSamplesPerSec, INT32_MAX));
}

int32_t TMMAVFile::BitRate() const { return m_decoder ? m_decoder->Info().BitRate : 0; }

int32_t TMMAVFile::RawPosition() const {
  return m_decoder ? static_cast<int32_t>(std::min<int64_t>(m_decoder->Position(), INT32_MAX)) : 0;
}

// Raw positions are sample frames; negative values seek to frame 0.
void TMMAVFile::SetRawPosition(int32_t value) { Seek(std::max(value, 0)); }

int32_t TMMAVFile::Position() const {
  if (!m_decoder) return 0;
  return static_cast<int32_t>(std::min<int64_t>(m_decoder->Position() * 1000 / m_format.nSamplesPerSec, INT32_MAX));
}

void TMMAVFile::SetPosition(int32_t value) {
  if (!m_decoder) return;
  // ms to frames in 64 bits: 1500 ms at 44100 Hz is frame 66150.
  Seek(int64_t{std::max(value, 0)} * m_format.nSamplesPerSec / 1000);
}

void TMMAVFile::Seek(int64_t frame) {
  if (m_decoder && !m_decoder->Seek(frame))
    throw EMMAudioError(EngineMessage(msgErrorSeeking) + ": " + BaseName(m_fileName) + ": " + m_decoder->ErrorText());
}

void TMMAVFile::AbortRead() {
  // Reads happen only while started, so only then is there a read to abort.
  if (m_started && m_decoder) m_decoder->Abort();
}

void TMMAVFile::ChainStart() {
  TMMCustomFile::ChainStart();
  // Started only with a decoder; ChainStop clears the flag before the base stop runs.
  m_started = m_decoder != nullptr;
}

void TMMAVFile::ChainStop() {
  m_started = false;
  TMMCustomFile::ChainStop();
}

void TMMAVFile::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  // The handler runs first; only the paths below that set MoreBuffers override what it left there.
  if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
  try {
    if (!m_decoder) {
      lpWaveHdr->dwBytesRecorded = 0;
      return;
    }
    // A stopped or disabled source fills the whole buffer with zeros and sets MoreBuffers so the
    // chain keeps asking.
    if (!m_started || !Enabled()) {
      std::memset(lpWaveHdr->lpData, 0, lpWaveHdr->dwBufferLength);
      lpWaveHdr->dwBytesRecorded = lpWaveHdr->dwBufferLength;
      MoreBuffers = true;
      return;
    }
    // Whole frames only; any tail smaller than nBlockAlign stays unused.
    const int64_t frames = lpWaveHdr->dwBufferLength / m_format.nBlockAlign;
    const int64_t n = m_decoder->Read(reinterpret_cast<int16_t*>(lpWaveHdr->lpData), frames);
    if (n < 0) throw EMMAudioError("Cannot play " + BaseName(m_fileName) + ": " + m_decoder->ErrorText());
    lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(n * m_format.nBlockAlign);
    // No frames: nothing recorded, and MoreBuffers is left as it came in.
    if (n == 0) return;
    if (m_decoder->Position() < Frames()) {
      MoreBuffers = true;
      return;
    }
    TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
    // At the end, a looping header lets SourceTakesLoop decide; when the loop is taken, the
    // decoder goes back to frame 0 for the next fill.
    if (hdr->Looping && SourceTakesLoop(*hdr, MoreBuffers) && !m_decoder->Seek(0))
      throw EMMAudioError(EngineMessage(msgErrorSeeking) + ": " + BaseName(m_fileName) + ": " + m_decoder->ErrorText());
  } catch (const EMMError&) {
    // EMMError exceptions go to HandleFillError with OnError; other exceptions pass on.
    HandleFillError(this, OnError, lpWaveHdr);
  }
}
