// TMMWaveOut's buffer pump: loading a buffer through the chain, writing it to
// the device, priming the ring, and the return handler that passes a played
// buffer on, refills it and writes it again.
#include "engine/output/MMWavOut.h"

#include <algorithm>
#include <cstring>

#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOutImpl.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"

namespace cp = cuewell::platform;
using namespace wave_out_detail;

// --- the return handler ---------------------------------------------------------------

void TMMWaveOut::AccountDevicePosition(uint32_t position, uint32_t& last, uint32_t& wrapValue,
                                       int32_t& wrapCount) {
  if (position < last && last - position >= 65535) {
    wrapValue = (last & 0xFFF00000u) | 0xFFFFFu;
    ++wrapCount;
  }
  last = position;
}

// The thread that CallBackMode selects. Hands the played buffer on, refills
// it and writes it again; posts the end message when nothing more follows or
// a stop waits for this handler.
void TMMWaveOut::ReturnHandler(PWaveHdr lpWaveHdr) {
  {
    // Entering and leaving are decided under the lock that Stop decides its
    // deferral under, so a stop either sees this handler or is seen by it.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!(m_s.device & dsPlaying) || m_s.stopping || m_s.resetting) return;
    ++m_s.handlerDepth;
  }
  std::exception_ptr error;
  try {
    TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
    cp::HWAVEOUT device = Device();
    cp::waveOutUnprepareHeader(device, lpWaveHdr);
    if (m_queueCount > 0 && ++m_ringIndex >= m_queueCount) m_ringIndex = 0;
    hdr->wh.dwBytesRecorded = hdr->SavedLength;
    TMMWaveHdr* next = m_queueCount > 0 ? m_buffers[m_ringIndex] : nullptr;
    hdr->NextBuffer = next;
    if (next) next->wh.dwBytesRecorded = next->SavedLength;
    TMMDSPComponent::BufferReady(lpWaveHdr);

    uint32_t p = DevicePosition();
    bool go;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      AccountDevicePosition(p, m_s.lastDevicePosition, m_s.wrapValue, m_s.wrapCount);
      go = m_s.moreData && !m_s.stopDeferred;
    }
    if (go) {
      if (m_looping && hdr->Looped) {
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_s.loopStart = p;
          hdr->Looped = 0;
        }
        TMMCustomSoundComponent::ChainLooped();
        if (OnLooping) OnLooping(this);
      }
      int32_t n = Load(hdr);
      if (n <= 0 && !Get(&Session::stopDeferred)) RaiseError(EngineMessage(msgErrorFillingBuffer));
      if (!Get(&Session::stopDeferred)) Write(hdr);
    }
  } catch (...) {
    error = std::current_exception();
    FireError();
  }
  // The end comes when the last buffer is back and the chain announced
  // nothing more (a count that is 0 while more data follows is only an
  // underrun: the buffers still queued for this thread will refill the
  // device), or when a stop waits for this handler. The device is paused
  // while this handler still counts as running: a Close from another thread
  // then defers, so the device cannot go away under the pause.
  bool end = false;
  cp::HWAVEOUT device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.handlerDepth == 1 && !m_s.endPosted &&
        (m_s.stopDeferred || (m_s.deviceCount <= 0 && !m_s.moreData))) {
      m_s.endPosted = true;
      m_s.stopping = true;
      end = true;
    }
    device = m_s.handle;
  }
  if (end) {
    uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR && !error) {
      try {
        Fail("WaveOutPause", r);
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  bool post = end;
  uint64_t session;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_s.handlerDepth;
    m_changed.notify_all();
    // A stop that came while this handler paused the device waits for it.
    if (!post && m_s.handlerDepth == 0 && m_s.stopDeferred && !m_s.endPosted) {
      m_s.endPosted = true;
      m_s.stopping = true;
      post = true;
    }
    session = m_s.id;
  }
  if (post) cp::PostMessage(WindowTarget(), MM_WAVEOUT_END, static_cast<uintptr_t>(session), 0);
  if (error) std::rethrow_exception(error);
}

int32_t TMMWaveOut::Load(TMMWaveHdr* hdr) {
  // Every pull through the chain starts here.
  cp::PullScope pull;
  Set(&Session::moreData, false);
  uint32_t capacity = static_cast<uint32_t>(BufferSize());
  hdr->wh.dwBufferLength = capacity;
  hdr->wh.dwBytesRecorded = 0;
  hdr->Looping = m_looping ? MMTrue : 0;
  if (m_looping) {
    hdr->LoopCount = m_loopCount;
    hdr->LoopsLeft = m_loopsLeft;
    hdr->Looped = 0;
  }
  bool more = false;
  TMMDSPComponent::BufferLoad(&hdr->wh, more);
  // A source must not claim more than the buffer holds; the device would
  // play memory behind the buffer.
  hdr->wh.dwBytesRecorded = std::min(hdr->wh.dwBytesRecorded, capacity);
  hdr->wh.dwBufferLength = hdr->wh.dwBytesRecorded;
  if (m_looping) m_loopsLeft = hdr->LoopsLeft;
  int32_t n = static_cast<int32_t>(hdr->wh.dwBytesRecorded);
  Set(&Session::moreData, more && n > 0);
  return n;
}

void TMMWaveOut::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  Load(AsMMWaveHdr(lpWaveHdr));
  MoreBuffers = Get(&Session::moreData);
}

bool TMMWaveOut::Write(TMMWaveHdr* hdr) {
  if (OnBufferFilled) OnBufferFilled(this, &hdr->wh);
  cp::HWAVEOUT device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.stopping) return false;
    // Counted before the write: a fast device may hand the buffer back
    // before waveOutWrite returns.
    ++m_s.deviceCount;
    device = m_s.handle;
  }
  cp::waveOutPrepareHeader(device, &hdr->wh);
  hdr->SavedLength = hdr->wh.dwBytesRecorded;
  uint32_t r = cp::waveOutWrite(device, &hdr->wh);
  if (r != cp::MMSYSERR_NOERROR) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      --m_s.deviceCount;
    }
    Fail("WaveOutWrite", r);
  }
  return true;
}

TMMWaveHdr* TMMWaveOut::BufferAt(int32_t index, bool allocate) {
  TMMWaveHdr*& entry = m_buffers[index];
  if (!entry && allocate) {
    uint32_t size = static_cast<uint32_t>(BufferSize());
    void* block = m_allocator.AllocBuffer(GHND_ZEROFIXED, static_cast<uint32_t>(sizeof(TMMWaveHdr)) + size);
    if (!block) RaiseError(EngineMessage(msgWaveHeaderAlloc));
    entry = static_cast<TMMWaveHdr*>(block);
    std::memset(entry, 0, sizeof(TMMWaveHdr));
    entry->wh.lpData = WaveHdrData(entry);
    entry->wh.dwBufferLength = size;
  }
  return entry;
}

// The caller's thread, device paused: loads and writes buffers 0, 1, ...
// until the ring is full or the chain has no more. Returns how many were
// written.
int32_t TMMWaveOut::Prime() {
  cp::HWAVEOUT device = Device();
  Set(&Session::moreData, true);
  int32_t written = 0;
  for (int32_t i = 0; i < m_numBuffers && Get(&Session::moreData); ++i) {
    TMMWaveHdr* hdr = BufferAt(i, true);
    cp::waveOutPrepareHeader(device, &hdr->wh);
    if (Load(hdr) <= 0) break;
    if (!Write(hdr)) break;
    ++written;
  }
  return written;
}

uint32_t TMMWaveOut::QueryDevicePosition(uint32_t& samples) {
  cp::HWAVEOUT device = Device();
  cp::MMTIME t{cp::TIME_SAMPLES, {0}};
  uint32_t r = cp::waveOutGetPosition(device, &t);
  if (r == cp::MMSYSERR_NOERROR && t.wType == cp::TIME_SAMPLES) {
    samples = t.u.sample;
    return r;
  }
  t.wType = cp::TIME_BYTES;
  r = cp::waveOutGetPosition(device, &t);
  if (r == cp::MMSYSERR_NOERROR) samples = static_cast<uint32_t>(BytesToSamples64(WaveFormat(), t.u.cb));
  return r;
}

uint32_t TMMWaveOut::DevicePosition() {
  uint32_t samples = 0;
  uint32_t r = QueryDevicePosition(samples);
  if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
  return samples;
}

