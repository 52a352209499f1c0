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
// it and writes it again; moves the session to Ending and posts the end
// message when the last buffer is back and nothing more follows. After each
// callback it checks that the session is still the one it entered (in
// cmWindow mode a callback on this thread may have stopped or closed it).
void TMMWaveOut::ReturnHandler(PWaveHdr lpWaveHdr, uint64_t generation) {
  cp::HWAVEOUT device;
  {
    // Entering is decided under the lock that Stop moves the state under:
    // a stop either sees this handler (and waits for it) or is seen by it.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.id != generation || !Refills(m_s.state)) return;
    ++m_s.handlers;
    device = m_s.handle;
  }
  std::exception_ptr error;
  try {
    TMMWaveHdr* hdr = AsMMWaveHdr(lpWaveHdr);
    cp::waveOutUnprepareHeader(device, lpWaveHdr);
    if (m_queueCount > 0 && ++m_ringIndex >= m_queueCount) m_ringIndex = 0;
    hdr->wh.dwBytesRecorded = hdr->SavedLength;
    TMMWaveHdr* next = m_queueCount > 0 ? m_buffers[m_ringIndex] : nullptr;
    hdr->NextBuffer = next;
    if (next) next->wh.dwBytesRecorded = next->SavedLength;
    TMMDSPComponent::BufferReady(lpWaveHdr);

    if (Live(generation)) {
      const uint32_t p = DevicePosition(device);
      bool go = false;
      bool looped = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_s.id == generation && Refills(m_s.state)) {
          AccountDevicePosition(p, m_s.lastDevicePosition, m_s.wrapValue, m_s.wrapCount);
          go = m_s.moreData;
          looped = go && m_s.looping && hdr->Looped;
          if (looped) {
            m_s.loopStart = p;
            hdr->Looped = 0;
          }
        }
      }
      if (looped) {
        TMMCustomSoundComponent::ChainLooped();
        if (OnLooping) OnLooping(this);
      }
      if (go && Live(generation)) {
        const int32_t n = Load(hdr);
        if (n <= 0 && Live(generation)) RaiseError(EngineMessage(msgErrorFillingBuffer));
        Write(hdr, generation, false);
      }
    }
  } catch (...) {
    error = std::current_exception();
    FireError();
  }
  // The end comes when the last buffer is back and the chain announced
  // nothing more (a count that is 0 while more data follows is only an
  // underrun: the buffers still queued for this thread will refill the
  // device). The device is paused while this handler still counts as
  // running, so a Stop waits for the pause to be done.
  bool end = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!error && m_s.id == generation && Refills(m_s.state) && m_s.handlers == 1 && m_s.deviceCount <= 0 &&
        !m_s.moreData) {
      MoveTo(S::Ending);
      end = true;
    }
  }
  if (end) {
    const uint32_t r = cp::waveOutPause(device);
    if (r != cp::MMSYSERR_NOERROR) {
      try {
        Fail("WaveOutPause", r);
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    --m_s.handlers;
    m_changed.notify_all();
  }
  // The window outlives every session: this post cannot fail.
  if (end && !error) cp::PostMessage(WindowTarget(), MM_WAVEOUT_END, static_cast<uintptr_t>(generation), 0);
  if (error) std::rethrow_exception(error);
}

// Every pull through the chain starts here.
int32_t TMMWaveOut::Load(TMMWaveHdr* hdr) {
  cp::PullScope pull;
  bool looping;
  uint32_t epoch;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_s.moreData = false;
    looping = m_s.looping;
    epoch = m_s.loopEpoch;
    hdr->Looping = looping ? MMTrue : 0;
    if (looping) {
      hdr->LoopCount = m_s.loopCount;
      hdr->LoopsLeft = m_s.loopsLeft;
      hdr->Looped = 0;
    }
  }
  const uint32_t capacity = static_cast<uint32_t>(BufferSize());
  hdr->wh.dwBufferLength = capacity;
  hdr->wh.dwBytesRecorded = 0;
  bool more = false;
  TMMDSPComponent::BufferLoad(&hdr->wh, more);
  // A source must not claim more than the buffer holds; the device would
  // play memory behind the buffer.
  hdr->wh.dwBytesRecorded = std::min(hdr->wh.dwBytesRecorded, capacity);
  hdr->wh.dwBufferLength = hdr->wh.dwBytesRecorded;
  const int32_t n = static_cast<int32_t>(hdr->wh.dwBytesRecorded);
  std::lock_guard<std::mutex> guard(m_lock);
  if (looping && epoch == m_s.loopEpoch) m_s.loopsLeft = hdr->LoopsLeft;
  m_s.moreData = more && n > 0;
  return n;
}

void TMMWaveOut::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  Load(AsMMWaveHdr(lpWaveHdr));
  MoreBuffers = Get(&Session::moreData);
}

bool TMMWaveOut::Write(TMMWaveHdr* hdr, uint64_t generation, bool priming) {
  if (OnBufferFilled) OnBufferFilled(this, &hdr->wh);
  cp::HWAVEOUT device;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_s.id != generation || !(priming ? m_s.state == S::Priming : Refills(m_s.state))) return false;
    // Counted before the write: a fast device may hand the buffer back
    // before waveOutWrite returns.
    ++m_s.deviceCount;
    // A stop resets the device once this write is done (a device call:
    // it never blocks), so nothing is written behind its reset.
    m_s.writing = true;
    device = m_s.handle;
  }
  cp::waveOutPrepareHeader(device, &hdr->wh);
  hdr->SavedLength = hdr->wh.dwBytesRecorded;
  const uint32_t r = cp::waveOutWrite(device, &hdr->wh);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_s.writing = false;
    if (r != cp::MMSYSERR_NOERROR) --m_s.deviceCount;
    m_changed.notify_all();
  }
  if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutWrite", r);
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

uint32_t TMMWaveOut::QueryDevicePosition(cp::HWAVEOUT device, uint32_t& samples) {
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

uint32_t TMMWaveOut::DevicePosition(cp::HWAVEOUT device) {
  uint32_t samples = 0;
  uint32_t r = QueryDevicePosition(device, samples);
  if (r != cp::MMSYSERR_NOERROR) Fail("WaveOutGetPosition", r);
  return samples;
}

