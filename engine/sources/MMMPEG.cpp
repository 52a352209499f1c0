/*
 * Binds a decoder library by name at run time, wraps one library handle per TMMMpeg, and exposes
 * it as a buffer-filling source component, TMMMPEGFile. One shared binding in g_lib serves every
 * object; the first load checks the library's version and required exports, and a failed check
 * unbinds it so a later call tries again. Library change notifications arrive through Notify
 * during SetFileName and ScanFile and refresh m_info and the output format. Counts finished on the
 * library's own thread are posted to the main thread before Measured reads them. The component's
 * ChainOpen, ChainStart, ChainStop and ChainClose drive Open, SetFramePosition and Close, and
 * BufferLoad fills each buffer through MpegSourceFill.
 */
#include "engine/sources/MMMPEG.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/sources/MMWaveIO.h"
#include "platform/DynLib.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"

namespace plat = cuewell::platform;

namespace {

// The bound library: its handle and every export of the interface.
struct MpegLibrary {
  // Null means unbound; Unbind frees it and resets every pointer to null together.
  plat::LibHandle handle = nullptr;
  MpegVersionProc Version = nullptr;
  MpegInitProc Init = nullptr;
  MpegDoneProc Done = nullptr;
  MpegSetDecryptCallbackProc SetDecryptCallback = nullptr;
  MpegSetDecryptModeProc SetDecryptMode = nullptr;
  MpegClearProc Clear = nullptr;
  MpegSetTrailingHeaderProc SetTrailingHeader = nullptr;
  MpegSetFileOffsetProc SetFileOffset = nullptr;
  MpegSetExactPositionProc SetExactPosition = nullptr;
  // Not part of AllBound, so it may stay null; MeasureInBackground then does nothing.
  MpegSetMeasuredCallbackProc SetMeasuredCallback = nullptr;  // optional
  MpegSetFileNameProc SetFileName = nullptr;
  MpegGetFileNameProc GetFileName = nullptr;
  MpegGetEmptyProc GetEmpty = nullptr;
  MpegGetFileInfoProc GetFileInfo = nullptr;
  MpegSetChannelModeProc SetChannelMode = nullptr;
  MpegGetChannelModeProc GetChannelMode = nullptr;
  MpegSetPositionProc SetPosition = nullptr;
  MpegGetPositionProc GetPosition = nullptr;
  MpegOpenFileProc OpenFile = nullptr;
  MpegCloseFileProc CloseFile = nullptr;
  MpegResetFileProc ResetFile = nullptr;
  MpegReadDataBytesProc ReadDataBytes = nullptr;
  MpegReadDataBytesExProc ReadDataBytesEx = nullptr;
  MpegAbortReadDataProc AbortReadData = nullptr;
  MpegGetDoneProc GetDone = nullptr;
  MpegScanFileProc ScanFile = nullptr;
  MpegScanFileExProc ScanFileEx = nullptr;
  MpegEncryptFileProc EncryptFile = nullptr;
  MpegReadID3TagProc ReadID3Tag = nullptr;
  MpegGetErrorTextProc GetErrorText = nullptr;
};

// One binding for every decoder object and every ClassCanOpen probe; binding, renaming and
// unloading take g_libMutex.
MpegLibrary g_lib;
// Read only when a bind actually loads, so renaming has no effect while a library is bound.
std::string g_libraryName = "MMMPEG32.DLL";
std::recursive_mutex g_libMutex;

template <class Fn>
void Bind(Fn& fn, const char* name) {
  // Each pointer takes whatever GetProc gives for the export name; the checks after binding treat
  // null as missing.
  fn = plat::GetProc<Fn>(g_lib.handle, name);
}

// Every export the decoder object calls; a library without one is refused
// like an old one (calling through a missing entry would crash).
bool AllBound() {
  const MpegLibrary& l = g_lib;
  return l.Init && l.Done && l.SetDecryptCallback && l.SetDecryptMode && l.Clear && l.SetTrailingHeader &&
         l.SetExactPosition && l.SetFileName && l.GetFileName && l.GetEmpty && l.GetFileInfo && l.SetChannelMode &&
         l.GetChannelMode && l.SetPosition && l.GetPosition && l.OpenFile && l.CloseFile && l.ResetFile &&
         l.ReadDataBytes && l.AbortReadData && l.GetDone && l.ScanFile && l.ScanFileEx && l.EncryptFile &&
         l.ReadID3Tag && l.GetErrorText;
}

void Unbind() {
  if (g_lib.handle) plat::FreeLibrary(g_lib.handle);
  g_lib = MpegLibrary{};
}

std::string LibraryText(int32_t code) {
  // Empty text when the library has no text export or the call fails.
  if (!g_lib.GetErrorText) return {};
  char buffer[256] = {0};
  if (g_lib.GetErrorText(code, buffer, sizeof buffer) != 0) return {};
  // Forces a terminator so a buffer filled to the end still converts as a bounded string.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

[[noreturn]] void MpegError(const std::string& text) { throw EMMMpegError(text); }

bool FileExists(const std::string& name) {
  struct stat st {};
  // True only for a regular file, so a directory of that name counts as absent.
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

bool BindLibrary(bool quiet) {
  std::lock_guard<std::recursive_mutex> lock(g_libMutex);
  // Binding is done once; later calls succeed at once until UnloadMpegLibrary.
  if (g_lib.handle) return true;
  g_lib.handle = plat::LoadLibrary(g_libraryName);
  if (!g_lib.handle) {
    // With quiet set, failure is silent and only the false return reports it.
    if (!quiet) plat::ShowMessageBox("Error", EngineMessage(msgUnableToLoadMpegDll));
    return false;
  }
  Bind(g_lib.Version, "mpeg_Version");
  Bind(g_lib.Init, "mpeg_Init");
  Bind(g_lib.Done, "mpeg_Done");
  Bind(g_lib.SetDecryptCallback, "mpeg_SetDecryptCallback");
  Bind(g_lib.SetDecryptMode, "mpeg_SetDecryptMode");
  Bind(g_lib.Clear, "mpeg_Clear");
  Bind(g_lib.SetTrailingHeader, "mpeg_SetTrailingHeader");
  Bind(g_lib.SetFileOffset, "mpeg_SetFileOffset");
  Bind(g_lib.SetExactPosition, "mpeg_SetExactPosition");
  Bind(g_lib.SetMeasuredCallback, "mpeg_SetMeasuredCallback");
  Bind(g_lib.SetFileName, "mpeg_SetFileName");
  Bind(g_lib.GetFileName, "mpeg_GetFileName");
  Bind(g_lib.GetEmpty, "mpeg_GetEmpty");
  Bind(g_lib.GetFileInfo, "mpeg_GetFileInfo");
  Bind(g_lib.SetChannelMode, "mpeg_SetChannelMode");
  Bind(g_lib.GetChannelMode, "mpeg_GetChannelMode");
  Bind(g_lib.SetPosition, "mpeg_SetPosition");
  Bind(g_lib.GetPosition, "mpeg_GetPosition");
  Bind(g_lib.OpenFile, "mpeg_OpenFile");
  Bind(g_lib.CloseFile, "mpeg_CloseFile");
  Bind(g_lib.ResetFile, "mpeg_ResetFile");
  Bind(g_lib.ReadDataBytes, "mpeg_ReadDataBytes");
  Bind(g_lib.ReadDataBytesEx, "mpeg_ReadDataBytesEx");
  Bind(g_lib.AbortReadData, "mpeg_AbortReadData");
  Bind(g_lib.GetDone, "mpeg_GetDone");
  Bind(g_lib.ScanFile, "mpeg_ScanFile");
  Bind(g_lib.ScanFileEx, "mpeg_ScanFileEx");
  Bind(g_lib.EncryptFile, "mpeg_EncryptFile");
  Bind(g_lib.ReadID3Tag, "mpeg_ReadID3Tag");
  Bind(g_lib.GetErrorText, "mpeg_GetErrorText");
  // The null test comes first so a missing Version is never called; a version below
  // kMpegLibraryVersion or any missing required export unbinds the library, so the next call
  // reloads it.
  if (!g_lib.Version || g_lib.Version() < kMpegLibraryVersion || !AllBound()) {
    Unbind();
    if (!quiet) plat::ShowMessageBox("Error", EngineMessage(msgInvalidMpegDllVersion));
    return false;
  }
  return true;
}

}  // namespace

bool LoadMpegLibrary() { return BindLibrary(false); }

bool LoadMpegLibraryQuietly() { return BindLibrary(true); }

void SetMpegLibraryName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(g_libMutex);
  g_libraryName = name;
}

// Decoder objects still alive keep their handles; their destructor sees g_lib.handle null and
// makes no library call.
void UnloadMpegLibrary() {
  std::lock_guard<std::recursive_mutex> lock(g_libMutex);
  Unbind();
}

// ---------------------------------------------------------------------------
// TMMMpeg

// The main thread's end of the news of a background count.
class TMMMpeg::CountNews : public plat::MessageTarget {
 public:
  explicit CountNews(TMMMpeg& mpeg) : m_mpeg(mpeg) {}
  // Message arguments are ignored; the post only has Measured run on the main thread.
  void HandleMessage(uint32_t, uintptr_t, intptr_t) override { m_mpeg.Measured(); }

 private:
  TMMMpeg& m_mpeg;
};

TMMMpeg::TMMMpeg() {
  // LoadMpegLibrary is the loud variant, so a failure here shows a message box and then throws.
  if (!LoadMpegLibrary()) MpegError(EngineMessage(msgUnableToLoadMpegDll));
  int32_t status = 0;
  m_handle = g_lib.Init(&status, &TMMMpeg::Notify, this);
  // A handle returned beside a non-zero status is released; a null handle with status 0 is
  // reported with the MPEG_ERR_NOMEM text.
  if (status != 0 || !m_handle) {
    if (m_handle) g_lib.Done(&m_handle);
    MpegError(LibraryText(status != 0 ? status : MPEG_ERR_NOMEM));
  }
}

// The library's count ends before mpeg_Done returns, and m_countNews (which
// drops the messages still waiting) goes after this.
TMMMpeg::~TMMMpeg() {
  // Skips all calls when Init never succeeded or the library has been unloaded since.
  if (!m_handle || !g_lib.handle) return;
  if (m_opened) g_lib.CloseFile(m_handle);
  g_lib.Done(&m_handle);
}

void TMMMpeg::MeasureInBackground() {
  // Only the first call registers; CountNews exists before registration, so CountDone always has a
  // target to post to. If registration throws, m_countNews stays set and a retry returns here.
  if (m_countNews || !g_lib.SetMeasuredCallback) return;
  m_countNews = std::make_unique<CountNews>(*this);
  Check(g_lib.SetMeasuredCallback(m_handle, &TMMMpeg::CountDone, this));
}

// The library's counting thread: only the news is passed on.
void TMMMpeg::CountDone(int32_t, void* self) { plat::PostMessage(static_cast<TMMMpeg*>(self)->m_countNews.get(), 0); }

// Main thread. News of an earlier file finds the current one measured
// already and changes nothing.
void TMMMpeg::Measured() {
  // Nothing to do when no file is loaded or the length is already counted.
  if (Empty() || !Estimated()) return;
  MpegFileInfo info{};
  // While the library still reports an estimate, the news is dropped and the fields stay as they
  // are.
  if (g_lib.GetFileInfo(m_handle, &info) != 0 || info.LengthSource == MPEG_LENGTH_ESTIMATE) return;
  TakeCountedFields(m_info, info);
  if (OnMeasured) OnMeasured(this);
}

void TMMMpeg::Check(int32_t code, const std::string& suffix) const {
  // The suffix is appended to the library's text; SetFramePosition passes the frame, for example
  // ": 120".
  if (code != 0) MpegError(LibraryText(code) + suffix);
}

// The library calls back from inside mpeg_SetFileName / mpeg_ScanFile; an
// error of the change handlers must not unwind through the library, so it is
// kept and raised once the library call has returned.
void TMMMpeg::Notify(int32_t, void* self) {
  auto* mpeg = static_cast<TMMMpeg*>(self);
  try {
    mpeg->MpegChanged();
  } catch (...) {
    // Only the first error is kept; later ones during the same library call are dropped.
    if (!mpeg->m_callbackError) mpeg->m_callbackError = std::current_exception();
  }
}

void TMMMpeg::RethrowFromCallback() {
  if (!m_callbackError) return;
  std::exception_ptr e = m_callbackError;
  // Cleared before rethrowing so the same error is never raised twice.
  m_callbackError = nullptr;
  std::rethrow_exception(e);
}

void TMMMpeg::MpegChanged() {
  // With no file loaded the record stays zeroed, so the format gets sample rate 0.
  m_info = MpegFileInfo{};
  if (!Empty()) Check(g_lib.GetFileInfo(m_handle, &m_info));
  // Mono when the stream is single-channel or any channel mode other than cmBoth is chosen; a
  // stereo stream with one channel selected gives 1 channel. Samples are always 16-bit.
  const uint16_t channels = (m_info.Mode == MPEG_MODE_SINGLE || m_channelMode != cmBoth) ? 1 : 2;
  MakePCMFormat(m_format, 16, channels, m_info.SampleRate);
  Changed();
}

std::string TMMMpeg::FileName() const {
  char buffer[256] = {0};
  if (g_lib.GetFileName(m_handle, buffer, sizeof buffer) != 0) return {};
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

void TMMMpeg::SetFileName(const std::string& name) {
  // The decoder is closed before every change of file, including a failed one.
  Close();
  if (name.empty()) {
    g_lib.Clear(m_handle);
    MpegChanged();
    return;
  }
  const int32_t code = g_lib.SetFileName(m_handle, name.c_str());
  if (code != 0) {
    // A handler error from the failed load is discarded so the library's own error code is what
    // gets thrown.
    m_callbackError = nullptr;
    // The decoder has no stream now; the source's format follows.
    MpegChanged();
    Check(code);
  }
  RethrowFromCallback();
}

// Queried from the library on each call, so every getter below follows the current file.
bool TMMMpeg::Empty() const { return g_lib.GetEmpty(m_handle) != 0; }

// An empty decoder reports v1; Mode reports smStereo and the numeric getters report 0.
TMpegVersion TMMMpeg::Version() const { return Empty() || m_info.Version == MPEG_VERSION_1 ? v1 : v2LSF; }
int32_t TMMMpeg::Layer() const { return Empty() ? 0 : static_cast<int32_t>(m_info.Layer); }
// Only the low two bits of the stored mode are kept.
TSampleMode TMMMpeg::Mode() const { return Empty() ? smStereo : static_cast<TSampleMode>(m_info.Mode & 3); }
int32_t TMMMpeg::BitRate() const { return Empty() ? 0 : static_cast<int32_t>(m_info.BitRate); }
int32_t TMMMpeg::SampleRate() const { return Empty() ? 0 : static_cast<int32_t>(m_info.SampleRate); }
// The record is packed: its fields are copied out before std::min, which
// takes references (a reference to a misaligned field is undefined).
int32_t TMMMpeg::Frames() const {
  // Values above INT32_MAX are capped; 0xFFFFFFFF frames reads as 2147483647.
  return Empty() ? 0 : static_cast<int32_t>(std::min<uint32_t>(uint32_t{m_info.Frames}, INT32_MAX));
}
int32_t TMMMpeg::Time() const {
  return Empty() ? 0 : static_cast<int32_t>(std::min<uint32_t>(uint32_t{m_info.Length}, INT32_MAX));
}
double TMMMpeg::FrameDuration() const { return Empty() ? 0.0 : m_info.FrameDuration; }

void TMMMpeg::SetChannelMode(TChannelMode value) {
  // Refused while open because the output format changes with the mode; setting the same mode
  // makes no call.
  if (m_opened) MpegError(EngineMessage(msgPropertyWhileOpen));
  if (value == m_channelMode) return;
  Check(g_lib.SetChannelMode(m_handle, static_cast<uint8_t>(value)));
  m_channelMode = value;
  MpegChanged();
}

void TMMMpeg::SetTrailingHeader(int32_t value) {
  // Only a change reaches the library.
  if (value == m_trailingHeader) return;
  m_trailingHeader = value;
  Check(g_lib.SetTrailingHeader(m_handle, value));
}

void TMMMpeg::SetExactposition(bool value) {
  if (value == m_exactPosition) return;
  m_exactPosition = value;
  Check(g_lib.SetExactPosition(m_handle, value ? 1 : 0));
}

int32_t TMMMpeg::BytesPerFrame() const {
  if (Empty()) return 0;
  // Rounded to the nearest byte, then down to a multiple of 4. At 176400 bytes/s and a 24 ms
  // frame: 4233.6 rounds to 4234, which becomes 4232.
  const int32_t bytes = static_cast<int32_t>(std::lround(m_format.nAvgBytesPerSec * m_info.FrameDuration / 1000.0));
  return bytes - bytes % 4;
}

void TMMMpeg::Open() {
  // No-op without a file or when already open, so the component can call it unconditionally.
  if (Empty() || m_opened) return;
  Check(g_lib.OpenFile(m_handle));
  m_opened = true;
}

void TMMMpeg::Close() {
  if (!m_opened) return;
  // The flag is cleared before the library call, so a failing close still leaves the object
  // closed.
  m_opened = false;
  Check(g_lib.CloseFile(m_handle));
}

void TMMMpeg::Reset() {
  if (m_opened) Check(g_lib.ResetFile(m_handle));
}

int32_t TMMMpeg::Read(void* buffer, int32_t count) {
  // Zero when closed; a negative count from the library is a negated error code (see
  // MpegSourceFill).
  return m_opened ? g_lib.ReadDataBytes(m_handle, buffer, count) : 0;
}

void TMMMpeg::Abort() { g_lib.AbortReadData(m_handle); }

bool TMMMpeg::Done() const { return g_lib.GetDone(m_handle) != 0; }

// A negative position from the library is reported as 0.
int32_t TMMMpeg::FramePosition() const { return std::max(g_lib.GetPosition(m_handle), 0); }

void TMMMpeg::SetFramePosition(int32_t frame) {
  frame = std::max(frame, 0);
  // Open, the seek lands two frames early and then decodes forward: frame 100 asks for 98, frame 1
  // asks for 0. Closed, the frame is set directly.
  const int32_t ask = m_opened ? std::max(frame - 2, 0) : frame;
  Check(g_lib.SetPosition(m_handle, ask), ": " + std::to_string(frame));
  if (!m_opened) return;
  // Decoding from two frames ahead fills the decoder's state, so the data at
  // the frame asked for is what an uninterrupted decode gives.
  const int32_t chunk = std::min<int32_t>(BytesPerFrame(), static_cast<int32_t>(m_scratch.size()));
  // At most 10 reads, stopping once the position reaches the frame, at the end of data or on a
  // read of 0.
  for (int i = 0; i < 10 && chunk > 0 && FramePosition() < frame && !Done(); ++i) {
    const int32_t n = g_lib.ReadDataBytes(m_handle, m_scratch.data(), chunk);
    if (n < 0) Check(-n);
    if (n == 0) break;
  }
}

int32_t TMMMpeg::PositionMs() const {
  // 200 frames at 26.122 ms gives 5224.4, reported as 5224.
  return static_cast<int32_t>(std::lround(FramePosition() * FrameDuration()));
}

void TMMMpeg::SetPositionMs(int32_t ms) {
  const double d = FrameDuration();
  // Without a known frame duration, for example with no file loaded, the call is ignored.
  if (d <= 0) return;
  // 5224 ms at 26.122 ms per frame is 199.98, which rounds to frame 200.
  SetFramePosition(static_cast<int32_t>(std::lround(std::max(ms, 0) / d)));
}

void TMMMpeg::SetDecryptCallback(void* callback, void* data) {
  Check(g_lib.SetDecryptCallback(m_handle, reinterpret_cast<MpegDecryptCallback>(callback), data));
}

void TMMMpeg::SetDecryptMode(uint8_t mode) { Check(g_lib.SetDecryptMode(m_handle, mode)); }

void TMMMpeg::ScanFile(int32_t a, int32_t b, int32_t c) {
  const int32_t code = g_lib.ScanFile(m_handle, a, b, c);
  // A handler error raised during the scan is thrown before the scan's own code.
  RethrowFromCallback();
  Check(code);
}

void TMMMpeg::ScanFileEx(int32_t a, int32_t b) {
  const int32_t code = g_lib.ScanFileEx(m_handle, a, b);
  RethrowFromCallback();
  Check(code);
}

void TMMMpeg::EncryptFile(const std::string& name, int32_t a, int32_t b, int32_t c) {
  Check(g_lib.EncryptFile(m_handle, name.c_str(), a, b, c));
}

bool TMMMpeg::ReadID3Tag(MpegID3Tag& tag) { return g_lib.ReadID3Tag(m_handle, &tag) != 0; }

void HandleFillError(TMMDSPComponent* sender, const TMMErrorEvent& onError, PWaveHdr lpWaveHdr) {
  bool handled = false;
  if (onError) onError(sender, handled);
  // The bare throw rethrows the exception being handled, so this must only be called inside a
  // catch block, as BufferLoad does.
  if (!handled) throw;
  // When handled, up to 4 zero bytes are written and reported as recorded instead of the failed
  // data.
  std::memset(lpWaveHdr->lpData, 0, std::min<uint32_t>(4, lpWaveHdr->dwBufferLength));
  lpWaveHdr->dwBytesRecorded = std::min<uint32_t>(4, lpWaveHdr->dwBufferLength);
}

// Returns true only when a looping buffer restarted at the file's start; MoreBuffers is set while
// data remains.
bool MpegSourceFill(TMMMpeg& mpeg, PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  const int32_t length = static_cast<int32_t>(std::min<uint32_t>(lpWaveHdr->dwBufferLength, INT32_MAX));
  const int32_t n = mpeg.Read(lpWaveHdr->lpData, length);
  if (n < 0) MpegError(LibraryText(-n));
  lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(n);
  // Nothing decoded: the buffer is empty and MoreBuffers is left as the caller set it.
  if (n == 0) return false;
  if (!mpeg.Done()) {
    MoreBuffers = true;
    return false;
  }
  TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
  // At the end of data, restarting needs the header's Looping flag and SourceTakesLoop's consent.
  if (!hdr->Looping || !SourceTakesLoop(*hdr, MoreBuffers)) return false;
  mpeg.Reset();
  return true;
}

// ---------------------------------------------------------------------------
// TMMMPEGFile

TMMMPEGFile::TMMMPEGFile(TMMComponent* owner) : TMMCustomFile(owner), m_mpeg(std::make_unique<TMMMpeg>()) {
  // Library changes become this component's change events; a finished background count is reported
  // as a length change.
  m_mpeg->OnChange = [this](TMMObject*) { MpegChanged(); };
  m_mpeg->OnMeasured = [this](TMMMpeg*) {
    if (OnLengthChanged) OnLengthChanged(this);
  };
  m_mpeg->MeasureInBackground();
}

TMMMPEGFile::~TMMMPEGFile() {
  // Close errors are swallowed, and the handlers are cleared before the decoder goes so its
  // teardown cannot call back into a half-destroyed component.
  MarkDestroying();
  try {
    ChainClose();
  } catch (...) {
    // A source that is going away closes quietly.
  }
  m_mpeg->OnChange = nullptr;
  m_mpeg->OnMeasured = nullptr;
  m_mpeg.reset();
}

void TMMMPEGFile::MpegChanged() {
  // OnChanged follows OnChange even when SetWaveFormat throws, so the two always come in pairs.
  if (OnChange) OnChange(this);
  try {
    SetWaveFormat(m_mpeg->OutputFormat());
  } catch (...) {
    if (OnChanged) OnChanged(this);
    throw;
  }
  if (OnChanged) OnChanged(this);
}

bool TMMMPEGFile::ClassCanOpen(const std::string& fileName, void* decryptCallback, int32_t decryptMode,
                               void* decryptData) {
  // Cheap checks first: extension, library, non-empty name, then a regular file or a resource
  // name.
  if (!FileExtensionListed(fileName, ClassExtensions())) return false;
  if (!LoadMpegLibrary() || fileName.empty()) return false;
  if (!FileExists(fileName) && !IsResourceName(fileName)) return false;
  PWaveIOBlock block = nullptr;
  if (WaveIOOpenHeader(fileName, block) == WIOERR_NOERROR) {
    const uint16_t tag = block->Format ? block->Format->wFormatTag : 0;
    WaveIOFree(block);
    // A file that parses as a wave header is decided here, by its format tag alone, with no probe.
    return tag == 0x0050 || tag == 0x0055;
  }
  int32_t status = 0;
  // A throwaway handle with no change callback; decryption is set only when a callback is given.
  MpegHandle probe = g_lib.Init(&status, nullptr, nullptr);
  if (!probe) return false;
  bool ok = status == 0;
  if (ok && decryptCallback) {
    ok = g_lib.SetDecryptCallback(probe, reinterpret_cast<MpegDecryptCallback>(decryptCallback), decryptData) == 0 &&
         g_lib.SetDecryptMode(probe, static_cast<uint8_t>(decryptMode)) == 0;
  }
  ok = ok && g_lib.SetFileName(probe, fileName.c_str()) == 0 && g_lib.GetEmpty(probe) == 0;
  // The probe handle is released whatever the outcome.
  g_lib.Done(&probe);
  return ok;
}

void TMMMPEGFile::SetTrailingHeader(int32_t value) { m_mpeg->SetTrailingHeader(value); }

void TMMMPEGFile::AbortRead() {
  // Only an open decoder is aborted.
  if (m_opened) m_mpeg->Abort();
}

void TMMMPEGFile::ChainOpen() {
  TMMCustomFile::ChainOpen();
  // The base chain opens first; if this component is already open, the decoder is left as it is.
  if (m_opened) return;
  m_mpeg->Open();
  m_opened = m_mpeg->Opened();
  // The position at open is where ChainStart will seek to.
  m_savedRawPosition = m_mpeg->FramePosition();
}

void TMMMPEGFile::ChainStart() {
  TMMCustomFile::ChainStart();
  // Only the first start after an open seeks; a second ChainStart is ignored.
  if (!m_opened || m_started) return;
  m_started = true;
  m_mpeg->SetFramePosition(m_savedRawPosition);
}

void TMMMPEGFile::ChainStop() {
  if (m_opened && m_started) m_started = false;
  TMMCustomFile::ChainStop();
}

void TMMMPEGFile::ChainClose() {
  if (m_opened) {
    // Closing stops first so the started flag never outlives the open decoder.
    ChainStop();
    m_opened = false;
    m_mpeg->Close();
  }
  TMMCustomFile::ChainClose();
}

void TMMMPEGFile::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  // The handler runs before filling and may set MoreBuffers; the fill below can still overwrite
  // the buffer.
  if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
  try {
    if (m_mpeg->Empty()) {
      lpWaveHdr->dwBytesRecorded = 0;
    } else if (!m_started || !Enabled()) {
      std::memset(lpWaveHdr->lpData, 0, lpWaveHdr->dwBufferLength);
      lpWaveHdr->dwBytesRecorded = lpWaveHdr->dwBufferLength;
      MoreBuffers = true;
    } else {
      MpegSourceFill(*m_mpeg, lpWaveHdr, MoreBuffers);
    }
  } catch (const EMMError&) {
    // Called inside the catch so the bare throw in HandleFillError can rethrow this error when no
    // handler takes it.
    HandleFillError(this, OnError, lpWaveHdr);
  }
}
