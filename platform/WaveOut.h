#pragma once
// The wave-out device layer: the calls the engine's output device makes, with
// the contract of the classic wave-out interface. One backend per file,
// chosen by CUEWELL_WAVEOUT:
//   alsa (default)       ALSA; -1 is ALSA's "default", 0..n-1 its playback devices
//   alsa:NAME            only the ALSA device NAME (as -1 and 0), e.g. alsa:hw:1,0
//   null, null:fast      silence at real-time pace / as fast as it is fed
//   file:PATH[:fast]     everything played goes to the WAVE file PATH
//   jack[:CLIENT][:noconnect]  a JACK client (default "cuewell") with two
//                        output ports, connected to the first two physical
//                        playback ports unless noconnect
// Under alsa, a JACK server that runs is offered as the last device (the
// client "cuewell", connected).
//
// Threads: every call may come from any thread, also from inside a
// notification. Each open device has a thread of its own that feeds the
// backend and raises the notifications (open and close are raised on the
// thread that opens or closes). A buffer is done once its sound has been
// heard; done notifications come one per written buffer, in write order,
// also for the buffers a reset hands back; buffers heard in one device
// period come back together. No device lock is held while a notification
// runs or the backend is called, so no call waits for a slow backend; a
// backend that stops taking data fails the device within a few seconds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Acm.h"
#include "platform/WaveFormat.h"

namespace cuewell::platform {

// The result codes the codec manager shares with the device layer.
using ::MMRESULT;
using ::MMSYSERR_ERROR;
using ::MMSYSERR_INVALFLAG;
using ::MMSYSERR_INVALHANDLE;
using ::MMSYSERR_INVALPARAM;
using ::MMSYSERR_NOERROR;
using ::MMSYSERR_NOMEM;

constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

// Notification numbers (also the numbers of the posted messages).
constexpr uint32_t MM_WOM_OPEN = 0x3BB;
constexpr uint32_t MM_WOM_CLOSE = 0x3BC;
constexpr uint32_t MM_WOM_DONE = 0x3BD;

constexpr int WAVE_MAPPER = -1;

// waveOutOpen flags.
constexpr uint32_t WAVE_FORMAT_QUERY = 0x0001;
constexpr uint32_t WAVE_MAPPED = 0x0004;
constexpr uint32_t CALLBACK_NULL = 0x00000;
constexpr uint32_t CALLBACK_FUNCTION = 0x30000;

// WAVEHDR flags beyond WHDR_DONE and WHDR_PREPARED.
constexpr uint32_t WHDR_INQUEUE = 0x00000010;

constexpr uint32_t TIME_MS = 0x0001;
constexpr uint32_t TIME_SAMPLES = 0x0002;
constexpr uint32_t TIME_BYTES = 0x0004;

struct MMTIME {
  uint32_t wType;  // asked unit in, answered unit out
  union {
    uint32_t ms;
    uint32_t sample;
    uint32_t cb;
  } u;
};

struct WAVEOUTCAPS {
  char szPname[128];  // readable product name, zero terminated
  uint16_t wChannels;
};

struct WaveOutDevice;
using HWAVEOUT = WaveOutDevice*;

// The device callback. msg is MM_WOM_OPEN, MM_WOM_CLOSE or MM_WOM_DONE;
// param1 is the WAVEHDR* for MM_WOM_DONE.
using WaveOutProc = void (*)(HWAVEOUT device, uint32_t msg, uintptr_t instance, uintptr_t param1,
                             uintptr_t param2);

uint32_t waveOutGetNumDevs();
// deviceId: WAVE_MAPPER or 0..count-1.
MMRESULT waveOutGetDevCaps(int deviceId, WAVEOUTCAPS* caps);
// With WAVE_FORMAT_QUERY only checks the format (device may be null).
MMRESULT waveOutOpen(HWAVEOUT* device, int deviceId, const WAVEFORMATEX* format,
                     WaveOutProc callback, uintptr_t instance, uint32_t flags);
// Fails with WAVERR_STILLPLAYING while buffers are queued. A device the
// backend can keep (ALSA) stops sounding at once and waits, prepared, for the
// next open of the same device and format, for a few seconds at most.
MMRESULT waveOutClose(HWAVEOUT device);
// Any thread, returns at once: gets the device ready for an open in the
// background (ALSA opens it, and sets it up for format when one is given),
// so that the first play need not wait for the device. Nothing for the other
// backends, an unknown device or one that is open already.
void waveOutWarmUp(int deviceId, const WAVEFORMATEX* format);
// Any thread: lets go at once of a device kept for the next open (nothing
// for a device that is open). The output component calls it as it goes away.
void waveOutReleaseKept();
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* hdr);
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* hdr);
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* hdr);
MMRESULT waveOutPause(HWAVEOUT device);
MMRESULT waveOutRestart(HWAVEOUT device);
// Stops, hands every queued buffer back (done notifications, in order) and
// sets the position to 0; the paused state stays. When it returns from
// another thread than the device's own, every notification has been raised.
// The sound stops at once but not mid-wave: in place of what the card held
// unheard it plays 5 ms of that sound fading out (a close waits for it).
MMRESULT waveOutReset(HWAVEOUT device);
MMRESULT waveOutGetPosition(HWAVEOUT device, MMTIME* time);
// The text of a result code; MMSYSERR_BADERRNUM when there is none.
MMRESULT waveOutGetErrorText(MMRESULT code, char* text, size_t size);

// The backend in force: the override when one is set, else CUEWELL_WAVEOUT,
// else "alsa". An empty override returns to the environment.
void SetWaveOutBackend(const std::string& selection);
std::string WaveOutBackendSelection();

// Gives the device's own thread a priority (the platform's values, see
// platform/Thread.h); the engine gives it its callback thread's.
MMRESULT waveOutSetPriority(HWAVEOUT device, int priority);
// What failed, in the backend's words ("file:/x.wav: No space left on
// device"): for a device, the failure that ended it; without one, the last
// failed waveOutOpen (or format query) on the calling thread. Empty when the
// backend said nothing.
std::string waveOutGetFailureText(HWAVEOUT device);
// Underruns of every device since the process started: times a card ran dry
// while more data was still to come (the data reached the device late).
uint64_t WaveOutUnderruns();

class Clock;

// Test aids: the next open devices of the null and file backends fail after
// `bytes` bytes were played, as a device that disappears; or take nothing
// more once `bytes` were taken, as a device that stalls. Negative: never.
void SetWaveOutFailAfter(int64_t bytes);
void SetWaveOutStallAfter(int64_t bytes);
// Test aid: the clock of the stall limits (no progress, a call that does not
// come back) of every device; nullptr: the steady clock. The clock must
// outlive its use; the devices' pace stays on the steady clock.
void SetWaveOutStallClock(const Clock* clock);
// Test aid: the write of the null backend blocks, once `bytes` were taken,
// until this is set negative again (a driver call that never comes back).
void SetWaveOutBlockAfter(int64_t bytes);

}  // namespace cuewell::platform
