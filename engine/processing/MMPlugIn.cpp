#include "engine/processing/MMPlugIn.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "platform/ThreadRole.h"

namespace {

bool Is16BitPCM(const WAVEFORMATEX* format) { return IsProcessablePCM(format) && format->wBitsPerSample == 16; }

}  // namespace

TMMDSPPlugin::TMMDSPPlugin(TMMComponent* owner) : TMMDSPComponent(owner) {}

TMMDSPPlugin::~TMMDSPPlugin() {
  MarkDestroying();
  TMMLock lock(m_lock);
  FreePlugIn(m_plugIn);
  m_active = false;
  m_pull = nullptr;
  m_pullBlock.reset();
}

bool TMMDSPPlugin::LoadPlugIn(const std::string& fileName) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::LoadPlugIn");
  // Under the lock throughout: the old library must not be unloaded while
  // the fill thread is inside one of its modules.
  TMMLock lock(m_lock);
  FreePlugIn(m_plugIn);
  m_plugIn = QueryPlugIn(fileName);
  return m_plugIn != nullptr;
}

void TMMDSPPlugin::OpenPlugIn() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::OpenPlugIn");
  OpenPlugInWindow(m_parentWindow);
}

void TMMDSPPlugin::OpenPlugInWindow(void* parentWindow) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::OpenPlugInWindow");
  TMMLock lock(m_lock);
  if (!m_plugIn || m_plugIn->Loaded) return;
  if (!OpenPlugInModules(*m_plugIn, parentWindow)) throw EMMPlugInError(EngineMessage(msgUnableToOpenModule));
}

const TPlugInDSP* TMMDSPPlugin::SelectModule(int32_t index) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::SelectModule");
  TMMLock lock(m_lock);
  if (!m_plugIn || index < 0 || index >= m_plugIn->Count) throw EMMPlugInError(EngineMessage(msgInvalidModuleIndex));
  m_moduleIndex = index;
  return m_plugIn.get();
}

void TMMDSPPlugin::InitModule() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::InitModule");
  {
    TMMLock lock(m_lock);
    if (!m_plugIn || m_moduleIndex >= m_plugIn->Count) return;
    OpenPlugIn();
    if (!InitDSPModule(m_plugIn->Modules[static_cast<size_t>(m_moduleIndex)], WaveFormat(), BufferSize()))
      throw EMMPlugInError(EngineMessage(msgUnableToInitModule));
  }
  RestartModule();
}

void TMMDSPPlugin::RestartModule() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::RestartModule");
  TMMLock lock(m_lock);
  if (!m_plugIn || m_moduleIndex >= m_plugIn->Count) return;
  TDSPModule& module = m_plugIn->Modules[static_cast<size_t>(m_moduleIndex)];
  if (!module.Initialised) return;
  ClearPullBuffer();
  if (!RestartDSPModule(module, WaveFormat(), BufferSize()))
    throw EMMPlugInError(EngineMessage(msgUnableToRestartModule));
}

void TMMDSPPlugin::UnloadPlugIn() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMDSPPlugin::UnloadPlugIn");
  TMMLock lock(m_lock);
  FreePlugIn(m_plugIn);
}

bool TMMDSPPlugin::HasPlugIn() const { return m_plugIn != nullptr; }

void TMMDSPPlugin::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value && !Is16BitPCM(value)) throw EMMPlugInError(EngineMessage(msgInvalidWaveFormat));
  TMMDSPComponent::SetWaveFormat(value);
}

void TMMDSPPlugin::ChainOpen() {
  TMMDSPComponent::ChainOpen();
  TMMLock lock(m_lock);
  if (m_active || !Is16BitPCM(WaveFormat())) return;
  const uint32_t size = static_cast<uint32_t>(std::max(BufferSize(), 0));
  const size_t total = sizeof(TMMWaveHdr) + 2 * static_cast<size_t>(size);
  m_pullBlock.reset(new char[total]());
  m_pull = new (m_pullBlock.get()) TMMWaveHdr{};
  m_pull->wh.lpData = WaveHdrData(m_pull);
  m_pull->wh.dwBufferLength = size;
  m_pullCapacity = 2 * size;
  ClearPullBuffer();
  m_active = true;
  OpenPlugIn();
}

void TMMDSPPlugin::ChainClose() {
  {
    TMMLock lock(m_lock);
    if (m_active) {
      m_active = false;
      m_pull = nullptr;
      m_pullBlock.reset();
      m_pullCapacity = 0;
    }
  }
  TMMDSPComponent::ChainClose();
}

void TMMDSPPlugin::ChainStart() {
  if (!m_hostStarted) {
    RestartModule();
    m_hostStarted = true;
  }
  TMMDSPComponent::ChainStart();
}

void TMMDSPPlugin::ChainStop() {
  m_hostStarted = false;
  TMMDSPComponent::ChainStop();
}

void TMMDSPPlugin::ChainReset() {
  RestartModule();
  TMMDSPComponent::ChainReset();
}

void TMMDSPPlugin::ClearPullBuffer() {
  m_readPos = 0;
  m_end = false;
  m_inputMore = false;
  m_inputEnded = false;
  m_flushLeft = 0;
  if (!m_pull) return;
  m_pull->wh.dwBytesRecorded = 0;
  m_pull->Looped = 0;
}

TDSPModule* TMMDSPPlugin::ReadyModule() {
  if (!Enabled() || !m_active || !m_plugIn || !m_plugIn->Loaded || m_moduleIndex >= m_plugIn->Count) return nullptr;
  TDSPModule& module = m_plugIn->Modules[static_cast<size_t>(m_moduleIndex)];
  return module.Initialised ? &module : nullptr;
}

void TMMDSPPlugin::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  TMMLock lock(m_lock);
  if (TDSPModule* module = ReadyModule()) {
    PullProcessing(lpWaveHdr, MoreBuffers, *module);
  } else {
    // Nothing of an earlier processed stretch may come back when the module
    // is switched on again.
    if (m_pull && (m_pull->wh.dwBytesRecorded != 0 || m_end)) ClearPullBuffer();
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
  }
}

void TMMDSPPlugin::PullProcessing(PWaveHdr lpWaveHdr, bool& MoreBuffers, TDSPModule& module) {
  lpWaveHdr->dwBytesRecorded = 0;
  if (!Input()) return;
  TMMWaveHdr& caller = *AsMMWaveHdr(lpWaveHdr);
  TMMWaveHdr& pull = *m_pull;
  uint32_t want = lpWaveHdr->dwBufferLength;
  uint32_t written = 0;
  for (;;) {
    const uint32_t n = std::min(pull.wh.dwBytesRecorded - m_readPos, want);
    if (n > 0) {
      std::memcpy(lpWaveHdr->lpData + written, pull.wh.lpData + m_readPos, n);
      m_readPos += n;
      written += n;
      want -= n;
    }
    if (want == 0 || m_end) break;
    do {
      pull.wh.dwBytesRecorded = 0;
      if (m_inputEnded) {
        FlushPiece(module);
        continue;
      }
      if (pull.Looped) {
        caller.Looped = MMTrue;
        caller.LoopsLeft = pull.LoopsLeft;
        pull.Looped = 0;
      }
      pull.Looping = caller.Looping;
      if (pull.Looping) {
        pull.LoopCount = caller.LoopCount;
        pull.LoopsLeft = caller.LoopsLeft;
        pull.Looped = 0;
      }
      RestoreDefaultFPState();
      // An input stage never changes the capacity, but a header a stage
      // mistook for its own would keep a short one for good.
      pull.wh.dwBufferLength = m_pullCapacity / 2;
      m_inputMore = false;
      TMMDSPComponent::BufferLoad(&pull.wh, m_inputMore);
      const uint32_t received = std::min(pull.wh.dwBytesRecorded, pull.wh.dwBufferLength);
      if (!m_inputMore || received == 0) {
        m_inputEnded = true;
        const uint32_t frame = std::max<uint32_t>(WaveFormat()->nBlockAlign, 1);
        m_flushLeft = static_cast<uint32_t>(int64_t{WaveFormat()->nAvgBytesPerSec} * kTailMs / 1000);
        m_flushLeft -= m_flushLeft % frame;
      }
      pull.wh.dwBytesRecorded =
          received > 0 ? static_cast<uint32_t>(ModifyDSPSamples(module, pull.wh.lpData, static_cast<int32_t>(received),
                                                                 WaveFormat(), m_pullCapacity))
                       : 0;
      m_readPos = 0;
    } while (pull.wh.dwBytesRecorded == 0 && !m_end);
    if (m_end && pull.wh.dwBytesRecorded == 0) break;
  }
  // In the tail, the next piece is made as soon as this one is used up, so
  // "more follows" is never said of a tail that then gives nothing (the
  // device takes an empty load after "more" for a failure to fill: a tail
  // that fell silent right at a piece's edge ended the cart with an error).
  while (m_inputEnded && !m_end && m_readPos >= pull.wh.dwBytesRecorded) FlushPiece(module);
  // Until the module's tail is out, more follows even after the input's end.
  MoreBuffers = !m_end || m_readPos < pull.wh.dwBytesRecorded;
  lpWaveHdr->dwBytesRecorded = written;
}

// Lock held, fill thread: after the input's end, one piece of silence (at
// most half the pull buffer) through the module. Its output is the tail of
// the sound; where it ends in kTailEndSilenceMs of silence (or is silent
// throughout), or the silence allowed is used up, the tail is over and
// trailing silence is cut off. A single silent frame does not end it: a
// ring passes through zero.
void TMMDSPPlugin::FlushPiece(TDSPModule& module) {
  TMMWaveHdr& pull = *m_pull;
  const uint32_t frame = std::max<uint32_t>(WaveFormat()->nBlockAlign, 1);
  uint32_t bytes = std::min(m_flushLeft, m_pullCapacity / 2);
  bytes -= bytes % frame;
  std::memset(pull.wh.lpData, 0, bytes);
  RestoreDefaultFPState();
  uint32_t made = bytes > 0 ? static_cast<uint32_t>(ModifyDSPSamples(module, pull.wh.lpData,
                                                                      static_cast<int32_t>(bytes), WaveFormat(),
                                                                      m_pullCapacity))
                            : 0;
  made -= made % frame;
  m_flushLeft -= bytes;
  uint32_t sound = made;
  while (sound > 0) {
    const char* last = pull.wh.lpData + sound - frame;
    if (std::any_of(last, last + frame, [](char c) { return c != 0; })) break;
    sound -= frame;
  }
  // A module that gave nothing for this piece may give its tail later.
  const uint32_t endSilence = static_cast<uint32_t>(int64_t{WaveFormat()->nAvgBytesPerSec} * kTailEndSilenceMs / 1000);
  if ((made > 0 && made - sound >= std::min(made, std::max(endSilence, frame))) || m_flushLeft == 0) {
    made = sound;
    m_end = true;
  }
  pull.wh.dwBytesRecorded = made;
  m_readPos = 0;
}

void TMMDSPPlugin::BufferReady(PWaveHdr lpWaveHdr) {
  {
    TMMLock lock(m_lock);
    if (TDSPModule* module = ReadyModule(); module && lpWaveHdr && lpWaveHdr->dwBytesRecorded > 0) {
      // The played buffer has no room behind its data: a longer result is
      // cut to what fits.
      const uint32_t bytes = lpWaveHdr->dwBytesRecorded;
      const int32_t produced =
          ModifyDSPSamples(*module, lpWaveHdr->lpData, static_cast<int32_t>(bytes), WaveFormat(), UINT32_MAX);
      lpWaveHdr->dwBytesRecorded = std::min(static_cast<uint32_t>(produced), bytes);
    }
  }
  TMMDSPComponent::BufferReady(lpWaveHdr);
}
