// The device layer over the backends: the buffer queue, pause, restart and
// reset, the position, and the notifications.
//
// Each open device owns one thread (the device thread). It hands the queued
// buffers to the backend as the backend takes them, and raises a buffer's
// done notification once the backend has played all of it. Notifications
// run without the device lock, so they may call back into the layer. Pause
// and reset are carried out by the device thread (backends are driven from
// one thread); a caller on another thread waits until they are done, a call
// from inside a notification is carried out at once.
#include "platform/WaveOut.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

std::mutex g_selectionMutex;
std::string g_selectionOverride;
std::atomic<int64_t> g_failAfter{-1};

// The flags word is read and written by the device thread and by the
// engine's threads at the same time.
uint32_t LoadFlags(WAVEHDR* hdr) {
  return std::atomic_ref<uint32_t>(hdr->dwFlags).load(std::memory_order_acquire);
}
void SetFlags(WAVEHDR* hdr, uint32_t set, uint32_t clear) {
  std::atomic_ref<uint32_t> flags(hdr->dwFlags);
  uint32_t old = flags.load(std::memory_order_relaxed);
  while (!flags.compare_exchange_weak(old, (old & ~clear) | set, std::memory_order_acq_rel)) {
  }
}

// Stream offset at which a queued buffer ends, kept in the header's device
// field while the buffer is queued.
int64_t End(const WAVEHDR* hdr) { return static_cast<int64_t>(hdr->reserved); }

}  // namespace

struct WaveOutDevice {
  std::mutex mutex;
  std::condition_variable wake;  // wakes the device thread
  std::condition_variable ack;   // wakes callers waiting for the device thread
  std::unique_ptr<WaveOutBackend> backend;
  WAVEFORMATEX format{};
  uint32_t blockAlign = 1;
  WaveOutProc callback = nullptr;
  uintptr_t instance = 0;
  std::thread thread;
  std::thread::id threadId;

  // Queue of written buffers, linked through lpNext, in write order.
  WAVEHDR* head = nullptr;
  WAVEHDR* tail = nullptr;
  WAVEHDR* cursor = nullptr;  // first buffer with bytes not yet sent
  int64_t queuedEnd = 0;      // stream offset after the last queued byte
  int64_t sent = 0;           // stream offset of the next byte to send
  int64_t heard = 0;          // stream offset of the next byte to be heard

  bool paused = false;
  bool pauseApplied = false;
  bool resetRequested = false;
  uint64_t resetsDone = 0;
  bool closeRequested = false;
  bool selfDelete = false;
  bool failed = false;

  void Notify(uint32_t msg, uintptr_t p1) {
    if (callback) callback(this, msg, instance, p1, 0);
  }
  bool OnDeviceThread() const { return std::this_thread::get_id() == threadId; }

  // Lock held. Updates `heard`; false when the backend failed.
  bool UpdateHeard() {
    if (failed) return true;
    long delay = backend->Delay();
    if (delay < 0) return false;
    int64_t unheard = std::clamp<int64_t>(delay, 0, sent - heard);
    heard = sent - unheard;
    return true;
  }

  // Lock held on entry and exit: hands the first queued buffer back.
  void CompleteHead(std::unique_lock<std::mutex>& lock) {
    WAVEHDR* hdr = head;
    head = hdr->lpNext;
    if (!head) tail = nullptr;
    if (cursor == hdr) cursor = head;
    hdr->lpNext = nullptr;
    SetFlags(hdr, WHDR_DONE, WHDR_INQUEUE);
    lock.unlock();
    Notify(MM_WOM_DONE, reinterpret_cast<uintptr_t>(hdr));
    lock.lock();
  }

  // Lock held: every buffer queued now goes back, in order; the position
  // starts again at 0.
  void DoReset(std::unique_lock<std::mutex>& lock) {
    resetRequested = false;
    if (!failed) backend->Drop();
    WAVEHDR* last = tail;
    // Buffers written from inside these notifications stay queued and are
    // numbered from the new start.
    sent = heard = queuedEnd = 0;
    cursor = nullptr;
    while (head && last) {
      bool wasLast = head == last;
      CompleteHead(lock);
      if (wasLast) break;
    }
    ++resetsDone;
    ack.notify_all();
  }

  int64_t Length(const WAVEHDR* hdr) const {
    return hdr->dwBufferLength - hdr->dwBufferLength % blockAlign;
  }

  // Lock held: moves the cursor past buffers that have nothing left to send.
  void Advance() {
    while (cursor && sent >= End(cursor)) cursor = cursor->lpNext;
  }

  // Lock held: takes back what the backend has not played yet, so that a
  // restart plays it again from the point where the sound stopped.
  void ApplyPause() {
    pauseApplied = paused;
    if (paused && !failed && sent != heard) {
      UpdateHeard();
      // The backend went on playing between the query and the drop: what it
      // dropped, not what it held at the query, is what restart plays again.
      const long dropped = backend->Drop();
      if (dropped >= 0) heard = sent - std::clamp<int64_t>(dropped, 0, sent - heard);
      sent = heard;
      cursor = head;
      Advance();
    }
    ack.notify_all();
  }

  // Lock held: the backend failed for good. Everything queued comes back so
  // that nobody waits for it; later writes and position queries fail.
  void Fail(std::unique_lock<std::mutex>& lock) {
    failed = true;
    cursor = nullptr;
    while (head) CompleteHead(lock);
    ack.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!closeRequested) {
      if (resetRequested) {
        DoReset(lock);
        continue;
      }
      if (paused != pauseApplied) {
        ApplyPause();
        continue;
      }
      if (!failed && !UpdateHeard()) {
        Fail(lock);
        continue;
      }
      if (head && End(head) <= heard) {
        CompleteHead(lock);
        continue;
      }
      if (paused || failed || !head) {
        wake.wait(lock);
        continue;
      }
      bool wantRoom = false;
      if (cursor) {
        int64_t start = End(cursor) - Length(cursor);
        const char* data = cursor->lpData + (sent - start);
        long bytes = static_cast<long>(std::min<int64_t>(End(cursor) - sent, 1 << 20));
        long taken = backend->Write(data, bytes);
        if (taken < 0) {
          Fail(lock);
          continue;
        }
        if (taken > 0) {
          sent += taken;
          Advance();
          continue;
        }
        wantRoom = true;
      }
      // Wait for room, or for the head buffer to be heard, whichever comes
      // first: a wait for room alone would hand the head back up to half a
      // card buffer late, and the displays follow the done notifications.
      auto maxWait = std::chrono::microseconds(20000);
      int64_t rate = std::max<int64_t>(format.nAvgBytesPerSec, 1);
      auto until = std::chrono::microseconds((End(head) - heard) * 1000000 / rate + 200);
      maxWait = std::min(maxWait, until);
      backend->Wait(lock, wake, maxWait, wantRoom);
    }
    if (selfDelete) {
      lock.unlock();
      backend->Close();
      thread.detach();
      delete this;
    }
  }
};

void WaveOutBackend::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::microseconds maxWait, bool) {
  cv.wait_for(lock, maxWait);
}

WaveOutSelection ParseWaveOutSelection(const std::string& selection) {
  WaveOutSelection out;
  std::string s = selection;
  auto stripFast = [&]() {
    const std::string suffix = ":fast";
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s.resize(s.size() - suffix.size());
      out.fast = true;
    }
  };
  if (s.empty() || s == "alsa") {
    out.kind = WaveOutSelection::Alsa;
  } else if (s.rfind("alsa:", 0) == 0 && s.size() > 5) {
    // A chosen ALSA device as the mapper ("alsa:hw:1,0").
    out.kind = WaveOutSelection::Alsa;
    out.path = s.substr(5);
  } else if (s == "null" || s == "null:fast") {
    stripFast();
    out.kind = WaveOutSelection::Null;
  } else if (s.rfind("file:", 0) == 0) {
    s = s.substr(5);
    stripFast();
    out.kind = s.empty() ? WaveOutSelection::Unknown : WaveOutSelection::File;
    out.path = s;
  } else {
    out.kind = WaveOutSelection::Unknown;
  }
  return out;
}

bool WaveOutFormatInRange(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nChannels != 1 && f.nChannels != 2 && f.nChannels != 4) return false;
  if (f.nSamplesPerSec < 4000 || f.nSamplesPerSec > 100000) return false;
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  return f.nAvgBytesPerSec == f.nBlockAlign * f.nSamplesPerSec;
}

void SetWaveOutBackend(const std::string& selection) {
  std::lock_guard<std::mutex> guard(g_selectionMutex);
  g_selectionOverride = selection;
}

std::string WaveOutBackendSelection() {
  {
    std::lock_guard<std::mutex> guard(g_selectionMutex);
    if (!g_selectionOverride.empty()) return g_selectionOverride;
  }
  const char* env = std::getenv("CUEWELL_WAVEOUT");
  return env && *env ? std::string(env) : std::string("alsa");
}

void SetWaveOutFailAfter(int64_t bytes) { g_failAfter = bytes; }

namespace {

// The devices of the backend in force; index 0.. are the numbered devices.
std::vector<WaveOutDeviceInfo> ListDevices(const WaveOutSelection& selection) {
  switch (selection.kind) {
    case WaveOutSelection::Alsa:
      if (!selection.path.empty()) return {{selection.path, "ALSA " + selection.path}};
      return AlsaListDevices();
    case WaveOutSelection::Null:
      return {{"null", selection.fast ? "Null output (fast)" : "Null output"}};
    case WaveOutSelection::File:
      return {{selection.path, "WAVE file " + selection.path}};
    default:
      return {};
  }
}

// The backend device name for an id, or empty when the id is out of range.
bool ResolveDevice(const WaveOutSelection& selection, int id, WaveOutDeviceInfo& info) {
  if (selection.kind == WaveOutSelection::Unknown) return false;
  if (id == WAVE_MAPPER) {
    if (selection.kind == WaveOutSelection::Alsa) {
      info = selection.path.empty() ? WaveOutDeviceInfo{"default", "Default output (ALSA)"}
                               : WaveOutDeviceInfo{selection.path, "ALSA " + selection.path};
      return true;
    }
    auto list = ListDevices(selection);
    info = list.front();
    return true;
  }
  if (id < 0) return false;
  auto list = ListDevices(selection);
  if (static_cast<size_t>(id) >= list.size()) return false;
  info = list[static_cast<size_t>(id)];
  return true;
}

}  // namespace

uint32_t waveOutGetNumDevs() {
  return static_cast<uint32_t>(ListDevices(ParseWaveOutSelection(WaveOutBackendSelection())).size());
}

MMRESULT waveOutGetDevCaps(int deviceId, WAVEOUTCAPS* caps) {
  if (!caps) return MMSYSERR_INVALPARAM;
  WaveOutDeviceInfo info;
  if (!ResolveDevice(ParseWaveOutSelection(WaveOutBackendSelection()), deviceId, info)) {
    return MMSYSERR_BADDEVICEID;
  }
  std::memset(caps, 0, sizeof(*caps));
  std::strncpy(caps->szPname, info.description.c_str(), sizeof(caps->szPname) - 1);
  caps->wChannels = 2;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     WaveOutProc callback, uintptr_t instance, uint32_t flags) {
  if (!format) return MMSYSERR_INVALPARAM;
  WaveOutSelection selection = ParseWaveOutSelection(WaveOutBackendSelection());
  WaveOutDeviceInfo info;
  if (!ResolveDevice(selection, deviceId, info)) {
    return selection.kind == WaveOutSelection::Unknown ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
  }
  if (!WaveOutFormatInRange(*format)) return WAVERR_BADFORMAT;
  if (selection.kind == WaveOutSelection::Alsa && (flags & WAVE_FORMAT_QUERY) &&
      !AlsaQueryFormat(info.name, *format)) {
    return WAVERR_BADFORMAT;
  }
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  if (!device) return MMSYSERR_INVALPARAM;

  auto dev = std::make_unique<WaveOutDevice>();
  int64_t failAfter = g_failAfter.load();
  switch (selection.kind) {
    case WaveOutSelection::Alsa: dev->backend = MakeAlsaBackend(info.name); break;
    case WaveOutSelection::Null: dev->backend = MakeNullBackend(selection.fast, failAfter); break;
    default: dev->backend = MakeFileBackend(selection.path, selection.fast, failAfter); break;
  }
  MMRESULT r = dev->backend->Open(*format);
  if (r != MMSYSERR_NOERROR) return r;
  dev->format = *format;
  dev->format.cbSize = 0;
  dev->blockAlign = std::max<uint32_t>(format->nBlockAlign, 1);
  if ((flags & CALLBACK_FUNCTION) == CALLBACK_FUNCTION) {
    dev->callback = callback;
    dev->instance = instance;
  }
  WaveOutDevice* raw = dev.release();
  {
    std::lock_guard<std::mutex> guard(raw->mutex);
    raw->thread = std::thread([raw] { raw->Run(); });
    raw->threadId = raw->thread.get_id();
  }
  *device = raw;
  raw->Notify(MM_WOM_OPEN, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(dev->mutex);
    if (dev->head) return WAVERR_STILLPLAYING;
    dev->closeRequested = true;
    dev->selfDelete = dev->OnDeviceThread();
    dev->wake.notify_all();
    dev->ack.notify_all();
  }
  if (dev->selfDelete) {
    // Inside a notification: the device thread finishes the close when the
    // notification returns.
    dev->Notify(MM_WOM_CLOSE, 0);
    return MMSYSERR_NOERROR;
  }
  dev->thread.join();
  dev->backend->Close();
  dev->Notify(MM_WOM_CLOSE, 0);
  delete dev;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT dev, WAVEHDR* hdr) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!hdr || !hdr->lpData) return MMSYSERR_INVALPARAM;
  if (LoadFlags(hdr) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  SetFlags(hdr, WHDR_PREPARED, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT dev, WAVEHDR* hdr) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!hdr) return MMSYSERR_INVALPARAM;
  if (LoadFlags(hdr) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  SetFlags(hdr, 0, WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT dev, WAVEHDR* hdr) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!hdr || !hdr->lpData) return MMSYSERR_INVALPARAM;
  uint32_t flags = LoadFlags(hdr);
  if (!(flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  std::lock_guard<std::mutex> guard(dev->mutex);
  if (dev->failed) return MMSYSERR_NODRIVER;
  if (dev->closeRequested) return MMSYSERR_INVALHANDLE;
  SetFlags(hdr, WHDR_INQUEUE, WHDR_DONE);
  dev->queuedEnd += dev->Length(hdr);
  hdr->reserved = static_cast<uintptr_t>(dev->queuedEnd);
  hdr->lpNext = nullptr;
  if (dev->tail) {
    dev->tail->lpNext = hdr;
  } else {
    dev->head = hdr;
  }
  dev->tail = hdr;
  if (!dev->cursor) {
    dev->cursor = hdr;
    dev->Advance();
  }
  dev->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(dev->mutex);
  dev->paused = true;
  // Nothing handed to the backend is unheard (heard only lags behind):
  // there is nothing to take back, so no need to wait for the device thread.
  if (dev->OnDeviceThread() || dev->sent == dev->heard) {
    dev->ApplyPause();
    return MMSYSERR_NOERROR;
  }
  dev->wake.notify_all();
  dev->ack.wait(lock, [dev] { return dev->pauseApplied || !dev->paused || dev->closeRequested; });
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(dev->mutex);
  dev->paused = false;
  if (dev->OnDeviceThread()) {
    dev->ApplyPause();
  } else {
    dev->wake.notify_all();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(dev->mutex);
  if (dev->OnDeviceThread()) {
    dev->DoReset(lock);
    return MMSYSERR_NOERROR;
  }
  uint64_t target = dev->resetsDone + 1;
  dev->resetRequested = true;
  dev->wake.notify_all();
  dev->ack.wait(lock, [dev, target] { return dev->resetsDone >= target || dev->closeRequested; });
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT dev, MMTIME* time) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!time) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> guard(dev->mutex);
  if (dev->failed) return MMSYSERR_NODRIVER;
  if (!dev->pauseApplied && !dev->UpdateHeard()) return MMSYSERR_NODRIVER;
  int64_t bytes = dev->heard;
  switch (time->wType) {
    case TIME_BYTES:
      time->u.cb = static_cast<uint32_t>(bytes);
      break;
    case TIME_MS:
      time->u.ms = static_cast<uint32_t>(bytes * 1000 / std::max<uint32_t>(dev->format.nAvgBytesPerSec, 1));
      break;
    default:
      time->wType = TIME_SAMPLES;
      time->u.sample = static_cast<uint32_t>(bytes / dev->blockAlign);
      break;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetErrorText(MMRESULT code, char* text, size_t size) {
  const char* s = nullptr;
  switch (code) {
    case MMSYSERR_NOERROR: s = "The command completed without error."; break;
    case MMSYSERR_ERROR: s = "The audio device reported an unspecified error."; break;
    case MMSYSERR_BADDEVICEID: s = "The device number is outside the devices present."; break;
    case MMSYSERR_NOTENABLED: s = "The audio device is not enabled."; break;
    case MMSYSERR_ALLOCATED: s = "The audio device is in use by another program."; break;
    case MMSYSERR_INVALHANDLE: s = "The device handle is not valid."; break;
    case MMSYSERR_NODRIVER: s = "The audio device is not available (missing, failed or disconnected)."; break;
    case MMSYSERR_NOMEM: s = "Not enough memory for the audio device."; break;
    case MMSYSERR_NOTSUPPORTED: s = "The audio device does not support this operation."; break;
    case MMSYSERR_INVALFLAG: s = "An invalid flag was passed to the audio device."; break;
    case MMSYSERR_INVALPARAM: s = "An invalid parameter was passed to the audio device."; break;
    case WAVERR_BADFORMAT: s = "The audio device cannot play this wave format."; break;
    case WAVERR_STILLPLAYING: s = "The audio device is still playing buffers."; break;
    case WAVERR_UNPREPARED: s = "The wave buffer was not prepared."; break;
    default: return MMSYSERR_BADERRNUM;
  }
  if (text && size > 0) {
    std::strncpy(text, s, size - 1);
    text[size - 1] = '\0';
  }
  return MMSYSERR_NOERROR;
}

}  // namespace cuewell::platform
