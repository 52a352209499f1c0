// The device layer over the backends: the buffer queue, pause, restart and
// reset, the position, and the notifications.
//
// Each open device owns one thread (the device thread), the only one that
// calls the backend after the open, with one exception: a write to a fast
// device (heard at once) whose thread waits idle is carried out by the
// writer itself, notifications included (see waveOutWrite). Once per backend period it measures what
// was heard, hands back every buffer heard by then (one batch of done
// notifications) and writes as much as the backend takes. Neither the device
// lock nor any other is held across a backend call or a notification, so a
// slow backend never holds up a caller, and notifications may call back into
// the layer. Pause and reset are carried out by the device thread; a caller
// on another thread waits for it (at most kAnswerLimit), a call from inside a
// notification is carried out at once. A backend that takes nothing and
// plays nothing for kStallLimit while data waits has stalled: the device
// fails, hands every buffer back and reports the failure to the next call.
// A backend call that does not come back within kStallLimit while data waits
// fails the device from the caller's side: the position and every later
// request report it at once, and the device thread, if it ever returns,
// hands the buffers back and finishes a close.
#include "platform/WaveOut.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/WaveOutBackend.h"

namespace cuewell::platform {

namespace {

using Steady = std::chrono::steady_clock;

// No progress for this long while data waits: the backend stalled.
constexpr auto kStallLimit = std::chrono::seconds(2);
// The longest a caller waits for the device thread to carry out a request.
constexpr auto kAnswerLimit = std::chrono::seconds(3);
// A fast backend that took nothing is asked again after this.
constexpr auto kFastRetry = std::chrono::milliseconds(20);
// A round for the head buffer comes this long after it should be heard (and
// no sooner than this from now).
constexpr auto kHeardMargin = std::chrono::microseconds(200);
// A reset fades what was playing out over this long instead of cutting it:
// at once to the ear, and no click.
constexpr int kFadeOutMs = 5;
// The most a device may still play of what it holds before a reset's fade
// (what it could not take back): later than this the stop would not be at
// once, and the device drops instead.
constexpr int kFadeLateMs = 10;
// The longest a close waits for a reset's fade-out to be heard.
constexpr auto kFadeTailLimit = std::chrono::milliseconds(150);

std::mutex g_selectionMutex;
std::string g_selectionOverride;
std::atomic<int64_t> g_failAfter{-1};
std::atomic<int64_t> g_stallAfter{-1};
// The clock of the stall limits (SetWaveOutStallClock); null: the steady clock.
std::atomic<const Clock*> g_stallClock{nullptr};

// Any thread: now, by the clock of the stall limits. Only the limits read it;
// the pace of the devices stays on the steady clock.
Steady::time_point StallNow() {
  const Clock* clock = g_stallClock.load(std::memory_order_acquire);
  return clock ? clock->Now() : Steady::now();
}
std::mutex g_blockMutex;
std::condition_variable g_blockReleased;
int64_t g_blockAfter = -1;  // under g_blockMutex
std::atomic<uint64_t> g_underruns{0};
// What the last failed open on this thread said (waveOutGetFailureText).
thread_local std::string t_openFailure;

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
  std::string name;  // for messages: the selection that opened it
  WAVEFORMATEX format{};
  uint32_t blockAlign = 1;
  std::chrono::microseconds period{0};  // 0: a fast backend
  WaveOutProc callback = nullptr;
  uintptr_t instance = 0;
  std::thread thread;
  std::thread::id threadId;

  // Queue of written buffers, linked through lpNext, in write order.
  WAVEHDR* head = nullptr;
  WAVEHDR* tail = nullptr;
  WAVEHDR* cursor = nullptr;  // first buffer with bytes not yet sent
  WAVEHDR* batch = nullptr;   // heard buffers whose notification is due
  int64_t queuedEnd = 0;      // stream offset after the last queued byte
  int64_t sent = 0;           // stream offset of the next byte to send
  int64_t heard = 0;          // stream offset of the next byte to be heard
  Steady::time_point heardAt{};
  bool clockRunning = false;  // the backend plays what it holds
  int64_t lastPosition = 0;   // positions never go back (until a reset)
  Steady::time_point lastProgress{};

  bool paused = false;
  bool pauseApplied = false;
  bool resetRequested = false;
  uint64_t resetsDone = 0;
  bool closeRequested = false;
  bool selfDelete = false;
  bool threadEnded = false;
  bool failed = false;
  bool inBackend = false;  // the device thread is inside a backend call
  Steady::time_point backendSince{};
  bool blocked = false;  // a backend call did not come back in time
  bool idle = false;       // the device thread waits for data or a request
  // A writer serves the fast device on its own thread (writerThread); the
  // device thread keeps off the backend meanwhile and waits for it
  // (waitsForWriter) when something wakes it.
  bool writerServes = false;
  std::thread::id writerThread;
  bool waitsForWriter = false;
  std::string failure;
  bool priorityChanged = false;
  int priority = kThreadPriorityNormal;
  uint64_t underrunsSeen = 0;

  // The reset's fade-out: its gain per frame (Q15, falling along half a
  // cosine), the room for its frames (both made at the open, so a reset
  // allocates nothing), whether the next round follows one, and when the
  // backend will have played it.
  std::vector<int32_t> fadeGain;
  std::vector<char> fade;
  bool afterFade = false;
  Steady::time_point fadeHeardAt{};

  void Notify(uint32_t msg, uintptr_t p1) {
    if (callback) callback(this, msg, instance, p1, 0);
  }
  // The device thread, or the writer serving the device: a call from inside
  // a notification is carried out at once.
  bool OnDeviceThread() const {
    const auto id = std::this_thread::get_id();
    return id == threadId || (writerServes && id == writerThread);
  }
  bool Busy() const { return head || batch; }
  // Any thread, lock held: true once a backend call has been out for the
  // stall limit while data waits; the device then counts as failed.
  bool Blocked() {
    if (!blocked && inBackend && Busy() && StallNow() - backendSince >= kStallLimit) {
      blocked = true;
      if (!failed) {
        failed = true;
        failure = name + ": the device did not come back from a call for 2 s (blocked)";
      }
    }
    return blocked;
  }
  bool RequestPending() const {
    return closeRequested || resetRequested || paused != pauseApplied || priorityChanged;
  }

  int64_t Length(const WAVEHDR* hdr) const {
    return hdr->dwBufferLength - hdr->dwBufferLength % blockAlign;
  }

  // Lock held: moves the cursor past buffers that have nothing left to send.
  void Advance() {
    while (cursor && sent >= End(cursor)) cursor = cursor->lpNext;
  }

  // Lock held on entry and exit; dropped for the backend call.
  template <class Call>
  auto Backend(std::unique_lock<std::mutex>& lock, Call call) {
    inBackend = true;
    backendSince = StallNow();
    lock.unlock();
    auto result = call(*backend);
    lock.lock();
    inBackend = false;
    return result;
  }

  // Lock held on entry and exit: raises the due notifications, in order,
  // without the lock. A notification may add to the batch (a reset from
  // inside one); those follow in order.
  void DeliverBatch(std::unique_lock<std::mutex>& lock) {
    while (batch) {
      WAVEHDR* hdr = batch;
      batch = hdr->lpNext;
      hdr->lpNext = nullptr;
      SetFlags(hdr, WHDR_DONE, WHDR_INQUEUE);
      // Closed while this thread was out in a blocked backend call: the
      // owner has had its close notification and may be gone.
      if (selfDelete) continue;
      lock.unlock();
      Notify(MM_WOM_DONE, reinterpret_cast<uintptr_t>(hdr));
      lock.lock();
    }
    ack.notify_all();
  }

  // Lock held: every queued buffer up to and including last joins the batch.
  void TakeIntoBatch(WAVEHDR* last) {
    if (!head || !last) return;
    WAVEHDR* first = head;
    head = last->lpNext;
    if (!head) tail = nullptr;
    last->lpNext = nullptr;
    if (cursor && End(cursor) <= End(last)) cursor = head;
    if (!batch) {
      batch = first;
    } else {
      WAVEHDR* end = batch;
      while (end->lpNext) end = end->lpNext;
      end->lpNext = first;
    }
  }

  // Lock held: hands back every buffer that has been heard.
  void CompleteHeard(std::unique_lock<std::mutex>& lock) {
    if (!head || End(head) > heard) return;
    WAVEHDR* last = head;
    while (last->lpNext && End(last->lpNext) <= heard) last = last->lpNext;
    TakeIntoBatch(last);
    DeliverBatch(lock);
  }

  // Open: the fade-out's gains and room, kFadeOutMs of frames.
  void MakeFade() {
    const size_t frames = std::max<size_t>(format.nSamplesPerSec * kFadeOutMs / 1000, 1);
    fadeGain.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      const double x = M_PI * static_cast<double>(i + 1) / static_cast<double>(frames + 1);
      fadeGain[i] = static_cast<int32_t>(std::lround(16384.0 * (1.0 + std::cos(x))));
    }
    fade.resize(frames * blockAlign);
  }

  // Lock held: copies the queued sound from stream offset `from` on into the
  // fade's room and fades it out there. The bytes made: fewer where the
  // queue ends sooner (silence follows there anyway), 0 when it holds
  // nothing from there on.
  long MakeFadeFrom(int64_t from) {
    const int64_t want = static_cast<int64_t>(fade.size());
    int64_t filled = 0;
    for (WAVEHDR* b = head; b && filled < want; b = b->lpNext) {
      const int64_t end = End(b);
      const int64_t start = end - Length(b);
      const int64_t at = from + filled;
      if (end <= at) continue;
      if (start > at) break;
      const int64_t n = std::min(end - at, want - filled);
      std::memcpy(fade.data() + filled, b->lpData + (at - start), static_cast<size_t>(n));
      filled += n;
    }
    filled -= filled % blockAlign;
    const size_t bytesPerSample = format.wBitsPerSample == 8 ? 1 : 2;
    const size_t samples = blockAlign / bytesPerSample;
    for (size_t frame = 0; frame < static_cast<size_t>(filled) / blockAlign; ++frame) {
      const int32_t g = fadeGain[frame];
      char* p = fade.data() + frame * blockAlign;
      for (size_t k = 0; k < samples; ++k) {
        // Truncated toward zero: no sample grows.
        if (bytesPerSample == 1) {
          const int32_t v = static_cast<uint8_t>(p[k]) - 128;
          p[k] = static_cast<char>(v * g / 32768 + 128);
        } else {
          int16_t v;
          std::memcpy(&v, p + 2 * k, 2);
          v = static_cast<int16_t>(int32_t{v} * g / 32768);
          std::memcpy(p + 2 * k, &v, 2);
        }
      }
    }
    return static_cast<long>(filled);
  }

  // Lock held, before a reset hands the queue back: the sound stops at once
  // but never mid-wave. The backend takes back what it has not played, and
  // plays in its place kFadeOutMs of exactly that sound fading to silence,
  // then is left with silence. A device that is not sounding (paused, run
  // dry, heard at once) fades nothing. A backend that cannot take back (or
  // cannot be sure it did), or that still holds more than kFadeLateMs
  // before the fade could start, drops, as a card stops: at once matters
  // more than the click.
  void FadeOutUnheard(std::unique_lock<std::mutex>& lock) {
    const auto drop = [&] { Backend(lock, [](WaveOutBackend& b) { return b.Drop(); }); };
    const int64_t unheard = sent - heard;
    if (unheard <= 0) {
      drop();
      return;
    }
    const long back = Backend(lock, [unheard](WaveOutBackend& b) {
      return b.Rewind(static_cast<long>(std::min<int64_t>(unheard, 1L << 30)));
    });
    if (back < 0) {
      drop();
      return;
    }
    const long left = Backend(lock, [](WaveOutBackend& b) { return b.Delay(); });
    // Nothing taken back and nothing left to play: the card ran dry (the
    // last round's measure was behind). What is queued was never heard, and
    // a fade of it would start from silence.
    if (back == 0 && left <= 0) return;
    const int64_t rate = std::max<int64_t>(format.nAvgBytesPerSec, 1);
    const int64_t lateLimit = rate * kFadeLateMs / 1000;
    if (left > lateLimit) {
      drop();
      return;
    }
    const long bytes = MakeFadeFrom(std::max<int64_t>(sent - back, heard));
    long put = 0;
    while (put < bytes) {
      const char* data = fade.data() + put;
      const long n = bytes - put;
      const long taken = Backend(lock, [data, n](WaveOutBackend& b) { return b.Write(data, n); });
      if (taken <= 0) break;
      put += taken;
    }
    if (put == 0) return;
    afterFade = true;
    const long until = Backend(lock, [](WaveOutBackend& b) { return b.Delay(); });
    const auto heardIn = std::chrono::microseconds(std::max<long>(until, 0) * int64_t{1000000} / rate);
    fadeHeardAt = Steady::now() + std::min<std::chrono::microseconds>(heardIn, kFadeTailLimit);
  }

  // Lock held: every buffer queued now goes back, in order; the position
  // starts again at 0. What was sounding fades out (FadeOutUnheard).
  void DoReset(std::unique_lock<std::mutex>& lock) {
    resetRequested = false;
    DeliverBatch(lock);
    if (!failed) FadeOutUnheard(lock);
    // Buffers written from inside these notifications stay queued and are
    // numbered from the new start.
    TakeIntoBatch(tail);
    sent = heard = queuedEnd = lastPosition = 0;
    cursor = nullptr;
    clockRunning = false;
    lastProgress = StallNow();
    DeliverBatch(lock);
    ++resetsDone;
    ack.notify_all();
  }

  // Lock held: takes back what the backend has not played yet, so that a
  // restart plays it again from the point where the sound stopped.
  void ApplyPause(std::unique_lock<std::mutex>& lock) {
    pauseApplied = paused;
    if (paused && !failed && sent != heard) {
      // The backend goes on playing between the query and the drop: what it
      // dropped, not what it held at the query, is what restart plays again.
      auto [delay, dropped] = Backend(lock, [](WaveOutBackend& b) {
        const long d = b.Delay();
        return std::pair<long, long>(d, b.Drop());
      });
      if (delay >= 0) heard = std::max(heard, sent - std::clamp<int64_t>(delay, 0, sent - heard));
      if (dropped >= 0) heard = sent - std::clamp<int64_t>(dropped, 0, sent - heard);
      sent = heard;
      cursor = head;
      Advance();
    }
    clockRunning = false;
    heardAt = Steady::now();
    lastProgress = StallNow();
    ack.notify_all();
  }

  // Lock held: the backend failed for good. Everything queued comes back so
  // that nobody waits for it; later writes and position queries fail.
  void Fail(std::unique_lock<std::mutex>& lock, const std::string& why) {
    if (!failed) {
      failed = true;
      failure = backend->LastError();
      if (failure.empty()) failure = why;
    }
    clockRunning = false;
    TakeIntoBatch(tail);
    cursor = nullptr;
    DeliverBatch(lock);
  }

  // Lock held: how long until the head buffer's last byte is heard, a little
  // after, so that the round that wakes then finds it done.
  std::chrono::microseconds UntilHeadHeard() const {
    if (!head) return period;
    const int64_t rate = std::max<int64_t>(format.nAvgBytesPerSec, 1);
    const int64_t left = std::max<int64_t>(End(head) - heard, 0);
    return std::chrono::microseconds(left * 1000000 / rate) + kHeardMargin;
  }

  // Lock held: one round of a playing device. Measures what was heard, hands
  // it back, writes what the backend takes. False when nothing moved.
  bool Service(std::unique_lock<std::mutex>& lock) {
    const long delay = Backend(lock, [](WaveOutBackend& b) { return b.Delay(); });
    if (delay < 0) {
      Fail(lock, name + ": the device failed");
      return true;
    }
    const auto now = Steady::now();
    bool moved = false;
    const int64_t nowHeard = sent - std::clamp<int64_t>(delay, 0, sent - heard);
    if (nowHeard > heard) {
      heard = nowHeard;
      moved = true;
    }
    heardAt = now;
    CompleteHeard(lock);
    while (cursor && !paused && !RequestPending()) {
      const int64_t start = End(cursor) - Length(cursor);
      const char* data = cursor->lpData + (sent - start);
      const long bytes = static_cast<long>(std::min<int64_t>(End(cursor) - sent, 1 << 20));
      const long taken = Backend(lock, [&](WaveOutBackend& b) { return b.Write(data, bytes); });
      if (taken < 0) {
        Fail(lock, name + ": the device failed");
        return true;
      }
      if (taken == 0) break;
      sent += taken;
      moved = true;
      Advance();
    }
    const uint64_t underruns = backend->Underruns();
    // A card that ran dry behind a reset's fade-out came to the end of a
    // sound; no data was late.
    if (afterFade) {
      underrunsSeen = underruns;
      afterFade = false;
    }
    if (underruns > underrunsSeen) {
      g_underruns += underruns - underrunsSeen;
      underrunsSeen = underruns;
    }
    clockRunning = period.count() > 0 && sent > heard;
    if (period.count() == 0 && sent > heard) {
      // Heard at once: hand it back in this round.
      const long left = Backend(lock, [](WaveOutBackend& b) { return b.Delay(); });
      if (left >= 0) heard = std::max(heard, sent - std::clamp<int64_t>(left, 0, sent - heard));
      CompleteHeard(lock);
    }
    const auto stallNow = StallNow();
    if (moved || !Busy()) {
      lastProgress = stallNow;
    } else if (stallNow - lastProgress >= kStallLimit && !RequestPending()) {
      Fail(lock, name + ": the device took no data for 2 s (stalled)");
    }
    return moved;
  }

  // Lock held: the writer's turn at a fast device whose thread waits idle.
  // It writes and hands back on the writer's thread, with no thread woken,
  // until nothing is left to send or something only the device thread does
  // (a request, a backend that takes nothing) is due; the device thread is
  // woken only then. Returns with the lock held.
  void ServeAsWriter(std::unique_lock<std::mutex>& lock) {
    writerServes = true;
    writerThread = std::this_thread::get_id();
    while (cursor && !paused && !failed && !RequestPending()) {
      if (!Service(lock)) break;
    }
    writerServes = false;
    if (waitsForWriter || cursor || failed || RequestPending()) wake.notify_all();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "cuewell-waveout");  // for per-thread measurements
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (writerServes) {
        waitsForWriter = true;
        wake.wait(lock);
        waitsForWriter = false;
        continue;
      }
      if (priorityChanged) {
        priorityChanged = false;
        const int p = priority;
        lock.unlock();
        SetCurrentThreadPriority(p);
        lock.lock();
        continue;
      }
      if (closeRequested) {
        // A reset's fade-out is heard before the backend goes: a card that
        // closes drops what it still holds.
        if (!failed && Steady::now() < fadeHeardAt) {
          wake.wait_until(lock, fadeHeardAt);
          continue;
        }
        break;
      }
      if (resetRequested) {
        DoReset(lock);
        continue;
      }
      if (paused != pauseApplied) {
        ApplyPause(lock);
        continue;
      }
      if (failed && (head || batch)) {
        Fail(lock, failure);
        continue;
      }
      if (failed || paused || !head) {
        clockRunning = false;
        idle = true;
        wake.wait(lock);
        idle = false;
        continue;
      }
      const bool moved = Service(lock);
      if (RequestPending() || failed) continue;
      if (period.count() == 0) {
        if (moved) continue;
        wake.wait_for(lock, kFastRetry, [this] { return RequestPending(); });
        continue;
      }
      // The next round comes when the head buffer will have been heard: its
      // done notification is the start stamp the displays follow, so it is
      // not left to a later round. That round also serves as the period's
      // when it comes at most half a period late (every card holds at least
      // two periods); otherwise a plain round comes after one period. A
      // request wakes the thread at once; writes do not wake a playing
      // device: it takes them at its next round.
      const auto untilHeard = UntilHeadHeard();
      const auto next = untilHeard <= period * 3 / 2 ? untilHeard : period;
      wake.wait_for(lock, next, [this] { return RequestPending(); });
    }
    threadEnded = true;
    ack.notify_all();
    if (selfDelete) {
      if (failed) backend->Abandon();
      lock.unlock();
      backend->Close();
      thread.detach();
      delete this;
    }
  }

  // Caller's thread, lock held: waits for the device thread; false when it
  // did not answer in time (the device then counts as failed).
  template <class Pred>
  bool AwaitDevice(std::unique_lock<std::mutex>& lock, Pred done) {
    // A device thread stuck in the backend will not answer either.
    if (Blocked()) return done();
    if (ack.wait_for(lock, kAnswerLimit, done)) return true;
    if (!failed) {
      failed = true;
      failure = name + ": the device did not answer (stalled)";
    }
    return false;
  }
};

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
  } else if (s == "jack" || s.rfind("jack:", 0) == 0) {
    // jack[:CLIENT][:noconnect]; a client name holds no colon (JACK's
    // separator of client and port).
    const std::string suffix = ":noconnect";
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s.resize(s.size() - suffix.size());
      out.connect = false;
    }
    out.path = s.size() > 5 ? s.substr(5) : "cuewell";
    out.kind = out.path.find(':') == std::string::npos ? WaveOutSelection::Jack : WaveOutSelection::Unknown;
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
void SetWaveOutStallAfter(int64_t bytes) { g_stallAfter = bytes; }
void SetWaveOutStallClock(const Clock* clock) { g_stallClock.store(clock, std::memory_order_release); }
void SetWaveOutBlockAfter(int64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(g_blockMutex);
    g_blockAfter = bytes;
  }
  g_blockReleased.notify_all();
}
void WaitWhileWaveOutBlocks() {
  std::unique_lock<std::mutex> lock(g_blockMutex);
  g_blockReleased.wait(lock, [] { return g_blockAfter < 0; });
}
uint64_t WaveOutUnderruns() { return g_underruns.load(); }

namespace {

WaveOutDeviceInfo JackEntry(const std::string& client, bool connect) {
  return {client, "JACK client " + client + (connect ? " (system playback)" : " (not connected)"), true, connect};
}

// Whether ALSA's list offers a JACK client: a server runs. Probed with the
// ALSA list (refresh: when a found server was seen more than 2 s ago; a
// missing one is looked for every time, which costs only a refused
// connection, so a server just started is offered at once).
bool JackListed(bool refresh) {
  static std::mutex mutex;
  static bool listed = false;
  static bool known = false;
  static std::chrono::steady_clock::time_point when{};
  std::lock_guard<std::mutex> guard(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!known || (refresh && (!listed || now - when >= std::chrono::seconds(2)))) {
    listed = JackServerRuns();
    known = true;
    when = now;
  }
  return listed;
}

// The devices of the backend in force; index 0.. are the numbered devices.
// Without refresh the ALSA list the user last saw stands (no device is
// probed on the way to an open).
std::vector<WaveOutDeviceInfo> ListDevices(const WaveOutSelection& selection, bool refresh = true) {
  switch (selection.kind) {
    case WaveOutSelection::Alsa: {
      if (!selection.path.empty()) return {{selection.path, "ALSA " + selection.path}};
      // A JACK server that runs is offered after ALSA's devices (the
      // numbers of those stay as they were).
      auto list = AlsaListDevices(refresh);
      if (JackListed(refresh)) list.push_back(JackEntry("cuewell", true));
      return list;
    }
    case WaveOutSelection::Jack:
      return {JackEntry(selection.path, selection.connect)};
    case WaveOutSelection::Null:
      return {{"null", selection.fast ? "Null output (fast)" : "Null output"}};
    case WaveOutSelection::File:
      return {{selection.path, "WAVE file " + selection.path}};
    default:
      return {};
  }
}

// The backend device name for an id, or empty when the id is out of range.
bool ResolveDevice(const WaveOutSelection& selection, int id, WaveOutDeviceInfo& info, bool refresh = true) {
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
  auto list = ListDevices(selection, refresh);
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
  t_openFailure.clear();
  if (!format) return MMSYSERR_INVALPARAM;
  const std::string selectionText = WaveOutBackendSelection();
  WaveOutSelection selection = ParseWaveOutSelection(selectionText);
  WaveOutDeviceInfo info;
  if (!ResolveDevice(selection, deviceId, info, false)) {
    if (selection.kind == WaveOutSelection::Unknown) t_openFailure = "unknown output \"" + selectionText + "\"";
    return selection.kind == WaveOutSelection::Unknown ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
  }
  if (!WaveOutFormatInRange(*format)) return WAVERR_BADFORMAT;
  if (flags & WAVE_FORMAT_QUERY) {
    MMRESULT r = MMSYSERR_NOERROR;
    if (info.jack) {
      r = JackQueryFormat(info.name, info.connect, *format, t_openFailure);
    } else if (selection.kind == WaveOutSelection::Alsa) {
      r = AlsaQueryFormat(info.name, *format, t_openFailure);
    }
    if (r != MMSYSERR_NOERROR) return r;
  }
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  if (!device) return MMSYSERR_INVALPARAM;

  auto dev = std::make_unique<WaveOutDevice>();
  WaveOutTestFaults faults{g_failAfter.load(), g_stallAfter.load()};
  {
    std::lock_guard<std::mutex> guard(g_blockMutex);
    faults.blockAfter = g_blockAfter;
  }
  switch (selection.kind) {
    case WaveOutSelection::Alsa:
    case WaveOutSelection::Jack:
      if (info.jack) {
        dev->backend = MakeJackBackend(info.name, info.connect);
        dev->name = "JACK client " + info.name;
      } else {
        dev->backend = MakeAlsaBackend(info.name);
        dev->name = "ALSA device " + info.name;
      }
      break;
    case WaveOutSelection::Null:
      dev->backend = MakeNullBackend(selection.fast, faults);
      dev->name = "null";
      break;
    default:
      dev->backend = MakeFileBackend(selection.path, selection.fast, faults);
      dev->name = "file:" + selection.path;
      break;
  }
  MMRESULT r = dev->backend->Open(*format);
  if (r != MMSYSERR_NOERROR) {
    t_openFailure = dev->backend->LastError();
    return r;
  }
  dev->format = *format;
  dev->format.cbSize = 0;
  dev->blockAlign = std::max<uint32_t>(format->nBlockAlign, 1);
  dev->period = dev->backend->Period();
  dev->MakeFade();
  dev->heardAt = Steady::now();
  dev->lastProgress = StallNow();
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

void waveOutWarmUp(int deviceId, const WAVEFORMATEX* format) {
  const WaveOutSelection selection = ParseWaveOutSelection(WaveOutBackendSelection());
  if (selection.kind != WaveOutSelection::Alsa && selection.kind != WaveOutSelection::Jack) return;
  WaveOutDeviceInfo info;
  if (!ResolveDevice(selection, deviceId, info, false)) return;
  if (info.jack) {
    JackWarmUp(info.name, info.connect);
  } else {
    AlsaWarmUp(info.name, format && WaveOutFormatInRange(*format) ? format : nullptr);
  }
}

void waveOutReleaseKept() {
  AlsaReleaseKept();
  JackReleaseKept();
}

MMRESULT waveOutClose(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  bool ended;
  const WaveOutProc callback = dev->callback;
  const uintptr_t instance = dev->instance;
  {
    std::unique_lock<std::mutex> lock(dev->mutex);
    if (dev->Busy()) return WAVERR_STILLPLAYING;
    dev->closeRequested = true;
    dev->wake.notify_all();
    dev->ack.notify_all();
    if (dev->OnDeviceThread()) {
      // Inside a notification: the device thread finishes the close when
      // the notification returns.
      dev->selfDelete = true;
      ended = false;
    } else {
      const auto ends = [dev] { return dev->threadEnded; };
      ended = dev->Blocked() ? ends() : dev->ack.wait_for(lock, kAnswerLimit, ends);
      // A device thread that does not end in time (a backend call that
      // blocks) finishes the close itself whenever it comes back.
      if (!ended) dev->selfDelete = true;
    }
  }
  if (!ended) {
    // A device thread that is still out finishes the close and frees the
    // device whenever it comes back: only the copies are used from here.
    if (callback) callback(dev, MM_WOM_CLOSE, instance, 0, 0);
    return MMSYSERR_NOERROR;
  }
  dev->thread.join();
  if (dev->failed) dev->backend->Abandon();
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
  std::unique_lock<std::mutex> lock(dev->mutex);
  if (dev->Blocked() || dev->failed) return MMSYSERR_NODRIVER;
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
  // A playing device takes the buffer at its next round; only one that
  // waits for data is woken (a paused one has nothing to do with it: the
  // priming writes a ring of buffers to a paused device). A fast one that
  // waits is served by the writer (a writer already serving takes this
  // buffer in its next round): waking its thread for every buffer cost more
  // than the decoding itself.
  if (dev->writerServes || dev->paused) return MMSYSERR_NOERROR;
  if (dev->idle && dev->period.count() == 0 && !dev->RequestPending() && !dev->OnDeviceThread()) {
    dev->ServeAsWriter(lock);
  } else if (dev->idle) {
    dev->wake.notify_one();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(dev->mutex);
  dev->paused = true;
  // On the device thread, or with nothing handed to the backend unheard and
  // the device thread outside the backend: nothing to take back, no wait.
  if (dev->OnDeviceThread() || (dev->sent == dev->heard && !dev->inBackend)) {
    dev->ApplyPause(lock);
    return MMSYSERR_NOERROR;
  }
  dev->wake.notify_all();
  if (!dev->AwaitDevice(lock, [dev] { return dev->pauseApplied || !dev->paused || dev->closeRequested || dev->failed; }))
    return MMSYSERR_NODRIVER;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(dev->mutex);
  // Taking nothing back, a restart needs no backend call: it is carried out
  // here, and the device thread plays on at once.
  dev->paused = false;
  dev->pauseApplied = false;
  dev->lastProgress = StallNow();
  if (!dev->OnDeviceThread()) dev->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT dev) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> lock(dev->mutex);
  if (dev->OnDeviceThread()) {
    dev->DoReset(lock);
    return MMSYSERR_NOERROR;
  }
  if (dev->Blocked()) {
    // The device thread is out in the backend and may never answer: the
    // buffers come back from here, as from any failed device.
    dev->TakeIntoBatch(dev->tail);
    dev->cursor = nullptr;
    dev->DeliverBatch(lock);
    return MMSYSERR_NOERROR;
  }
  uint64_t target = dev->resetsDone + 1;
  dev->resetRequested = true;
  dev->wake.notify_all();
  if (!dev->AwaitDevice(lock, [dev, target] { return dev->resetsDone >= target || dev->closeRequested; }))
    return MMSYSERR_NODRIVER;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT dev, MMTIME* time) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  if (!time) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> guard(dev->mutex);
  if (dev->Blocked() || dev->failed) return MMSYSERR_NODRIVER;
  // What the device thread measured at its last round, moved on by the
  // time since while the backend plays, never beyond what it was given.
  int64_t bytes = dev->heard;
  if (dev->clockRunning && !dev->paused) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - dev->heardAt).count();
    bytes += us * static_cast<int64_t>(dev->format.nAvgBytesPerSec) / 1000000;
    bytes = std::min(bytes - bytes % dev->blockAlign, dev->sent);
  }
  bytes = std::max(bytes, dev->lastPosition);
  dev->lastPosition = bytes;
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

MMRESULT waveOutSetPriority(HWAVEOUT dev, int priority) {
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(dev->mutex);
  if (dev->OnDeviceThread()) {
    SetCurrentThreadPriority(priority);
    dev->priority = priority;
    return MMSYSERR_NOERROR;
  }
  dev->priority = priority;
  // Real-time scheduling is given from here at once, so that a thread that
  // has not run yet is not left waiting behind a loaded machine's others;
  // a nice value only the thread itself can take.
  if (!SetThreadPriority(dev->thread.native_handle(), priority) || priority <= kThreadPriorityNormal) {
    dev->priorityChanged = true;
    dev->wake.notify_all();
  }
  return MMSYSERR_NOERROR;
}

std::string waveOutGetFailureText(HWAVEOUT dev) {
  if (!dev) return t_openFailure;
  std::lock_guard<std::mutex> guard(dev->mutex);
  return dev->failure;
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
