#include "engine/core/MMDSPObj.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/MessageQueue.h"

namespace {

const std::string kInput = "Input";
const std::string kOutput = "Output";

// Created with the first component, released with the last. A plain pointer,
// so that no static destructor can run before the last component is gone.
std::vector<TMMDSPComponent*>* g_registry = nullptr;
// The registry of the TPrivateComponents scope this thread is in, if any.
thread_local std::vector<TMMDSPComponent*>* t_private = nullptr;

void RegisterComponent(TMMDSPComponent* component) {
  if (t_private) {
    t_private->push_back(component);
    return;
  }
  if (!g_registry) g_registry = new std::vector<TMMDSPComponent*>();
  g_registry->push_back(component);
}

void UnregisterComponent(TMMDSPComponent* component) {
  if (t_private) {
    const auto mine = std::find(t_private->begin(), t_private->end(), component);
    if (mine != t_private->end()) {
      t_private->erase(mine);
      return;
    }
  }
  if (!g_registry) return;
  auto it = std::find(g_registry->begin(), g_registry->end(), component);
  if (it != g_registry->end()) g_registry->erase(it);
  if (g_registry->empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

// Links are kept free of cycles by the connect tests, so a walk along Input
// or Output links never visits more components than are registered; the
// bound only makes sure a walk ends whatever state the links are in.
// The list this thread's components are in: its private scope's, else the
// process's (re-read each time: the process's goes with its last component).
std::vector<TMMDSPComponent*>* ThisThreadsList() { return t_private ? t_private : g_registry; }

size_t WalkLimit() { return ThisThreadsList() ? ThisThreadsList()->size() + 1 : 1; }

bool IsSoundComponent(TMMDSPComponent* component) {
  return dynamic_cast<TMMCustomSoundComponent*>(component) != nullptr;
}

std::string CutLinkName(const std::string& name) { return name.substr(0, kMaxLinkNameLength); }

// The worker threads read the list in SyncToMainThread, so it has a lock
// (held only to add, remove or look up an entry).
std::mutex g_threadMutex;
std::vector<TMMDSPThread*>* g_threads = nullptr;

}  // namespace

const std::vector<TMMDSPComponent*>* ComponentRegistry() { return ThisThreadsList(); }

void NotifyLinkChange(TMMDSPComponent* source, bool outputSide, const std::string& propertyName) {
  // By index, re-reading the list: a receiver's reaction may end a component.
  for (size_t i = 0; ThisThreadsList() && i < ThisThreadsList()->size(); ++i)
    (*ThisThreadsList())[i]->LinkChanging(source, outputSide, propertyName);
}

TPrivateComponents::TPrivateComponents() : m_outer(t_private) { t_private = &m_components; }

TPrivateComponents::~TPrivateComponents() { t_private = m_outer; }

// ---------------------------------------------------------------------------
// TMMDSPComponent

TMMDSPComponent::TMMDSPComponent(TMMComponent* owner) : TMMCustomDSPComponent(owner) {
  RegisterComponent(this);
}

TMMDSPComponent::~TMMDSPComponent() {
  MarkDestroying();
  // A destructor must not throw; a partner that fails to take the change
  // still gets the remaining steps, so nothing is left pointing here.
  try { SetInput(nullptr); } catch (...) {}
  try { SetOutput(nullptr); } catch (...) {}
  try { SetWaveFormat(nullptr); } catch (...) {}
  m_waveFormat.reset();
  m_input = nullptr;
  m_output = nullptr;
  UnregisterComponent(this);
  // A partner that referred here without the matching link property on this
  // side is not reached by the link broadcast; drop its reference too, so it
  // never points at a destroyed component.
  for (size_t i = 0; ThisThreadsList() && i < ThisThreadsList()->size(); ++i) {
    TMMDSPComponent* other = (*ThisThreadsList())[i];
    if (other->m_input == this) other->SetInputLink(nullptr, std::string());
    if (other->m_output == this) other->SetOutputLink(nullptr, std::string());
  }
  // The removal notices go out while this is still a whole chain component.
  LeaveOwner();
}

void TMMDSPComponent::Notification(TMMComponent* component, TOperation operation) {
  TMMCustomDSPComponent::Notification(component, operation);
  if (operation != opRemove || !component) return;
  if (m_input && component == m_input)
    SetInput(nullptr);
  else if (m_output && component == m_output)
    SetOutput(nullptr);
}

void TMMDSPComponent::UpdateFormat() {
  if (Loading() || Destroying()) return;
  if (TMMDSPComponent* input = Input())
    InputFormatChanged(input->WaveFormat());
  else if (TMMDSPComponent* output = Output())
    output->InputFormatChanged(WaveFormat());
}

void TMMDSPComponent::LinkChanging(TMMDSPComponent* partner, bool outputSide, const std::string& propertyName) {
  if (!partner) return;
  if (outputSide) {
    if (partner == m_input && m_inputLinkName == propertyName && partner->LinkProperty(m_inputLinkName) == this)
      SetInputLink(nullptr, std::string());
  } else {
    if (partner == m_output && m_outputLinkName == propertyName && partner->LinkProperty(m_outputLinkName) == this)
      SetOutputLink(nullptr, std::string());
  }
}

void TMMDSPComponent::SetInput(TMMDSPComponent* value) {
  if (value == Input()) return;
  if (value && !CanConnectInput(value)) return;
  ChainStop();
  if (Input()) {
    NotifyLinkChange(this, false, kInput);
    SetInputLink(nullptr, std::string());
    InputFormatChanged(nullptr);
  }
  if (!value) return;
  // value's previous output partner lets go of it.
  NotifyLinkChange(value, true, kOutput);
  SetInputLink(value, kOutput);
  value->SetOutputLink(this, kInput);
  UpdateFormat();
}

void TMMDSPComponent::SetOutput(TMMDSPComponent* value) {
  if (value == Output()) return;
  if (value && !CanConnectOutput(value)) return;
  ChainStop();
  if (TMMDSPComponent* old = Output()) {
    NotifyLinkChange(this, true, kOutput);
    old->InputFormatChanged(nullptr);
    SetOutputLink(nullptr, std::string());
  }
  if (!value) return;
  // value's previous input partner lets go of it.
  NotifyLinkChange(value, false, kInput);
  SetOutputLink(value, kInput);
  value->SetInputLink(this, kOutput);
  UpdateFormat();
}

void TMMDSPComponent::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value != m_waveFormat.get()) {
    if (Started()) ChainStop();
    // Released before the copy: if copying runs out of memory, no format is
    // held rather than a stale one.
    m_waveFormat.reset();
    m_waveFormat = CopyFormat(value);
  }
  if (Loading() || Destroying()) return;
  if (TMMDSPComponent* output = Output()) output->InputFormatChanged(m_waveFormat.get());
}

int32_t TMMDSPComponent::BufferSize() const {
  return m_opened ? static_cast<int32_t>(m_activeBufferSize) : m_bufferSize;
}

void TMMDSPComponent::SetBufferSize(int32_t value) {
  if (value == m_bufferSize) return;
  if (Started()) ChainStop();
  m_bufferSize = value;
}

void TMMDSPComponent::InputFormatChanged(const WAVEFORMATEX* format) { SetWaveFormat(format); }

void TMMDSPComponent::ChainOpen() {
  if (m_opened) return;
  // A negative request gives an empty buffer rather than a huge unsigned one.
  const int64_t requested = std::max<int64_t>(m_bufferSize, 0);
  const WAVEFORMATEX* format = WaveFormat();
  // A format without a block size cannot align anything; the request stands.
  if (format && format->nBlockAlign > 0) {
    const int64_t align = format->nBlockAlign;
    m_activeBufferSize = static_cast<uint32_t>(std::max(requested - requested % align, align));
  } else {
    m_activeBufferSize = static_cast<uint32_t>(requested);
  }
  m_opened = true;
  m_started = false;
  m_paused = false;
}

void TMMDSPComponent::ChainClose() {
  if (m_opened) m_opened = false;
}

void TMMDSPComponent::ChainStart() {
  if (m_opened && !m_started) m_started = true;
}

void TMMDSPComponent::ChainPause() { m_paused = true; }

void TMMDSPComponent::ChainRestart() { m_paused = false; }

void TMMDSPComponent::ChainStop() {
  if (m_started) {
    m_started = false;
    m_paused = false;
  }
}

void TMMDSPComponent::ChainReset() {}

void TMMDSPComponent::ChainLooped() {}

void TMMDSPComponent::BufferReady(PWaveHdr lpWaveHdr) {
  if (OnBufferReady) OnBufferReady(this, lpWaveHdr);
  if (TMMDSPComponent* output = Output()) output->BufferReady(lpWaveHdr);
}

void TMMDSPComponent::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
  if (TMMDSPComponent* input = Input()) input->BufferLoad(lpWaveHdr, MoreBuffers);
}

void TMMDSPComponent::SetInputLink(TMMDSPComponent* component, const std::string& propertyName) {
  m_input = component;
  m_inputLinkName = CutLinkName(propertyName);
}

void TMMDSPComponent::SetOutputLink(TMMDSPComponent* component, const std::string& propertyName) {
  m_output = component;
  m_outputLinkName = CutLinkName(propertyName);
}

bool TMMDSPComponent::CanConnectInput(TMMDSPComponent* component) {
  if (!component || component == this || !component->HasLinkProperty(kOutput)) return false;
  TMMDSPComponent* output = Output();
  return output ? output->CanConnectInput(component) : true;
}

bool TMMDSPComponent::CanConnectOutput(TMMDSPComponent* component) {
  if (!component || component == this) return false;
  if (!component->HasLinkProperty(kInput) && !component->AcceptsInputLink()) return false;
  TMMDSPComponent* input = Input();
  return input ? input->CanConnectOutput(component) : true;
}

bool TMMDSPComponent::HasLinkProperty(const std::string& name) const { return name == kInput || name == kOutput; }

TMMDSPComponent* TMMDSPComponent::LinkProperty(const std::string& name) const {
  if (!HasLinkProperty(name)) return nullptr;
  if (name == kInput) return Input();
  if (name == kOutput) return Output();
  return nullptr;
}

void TMMDSPComponent::Loaded() {
  TMMCustomDSPComponent::Loaded();
  SetWaveFormat(WaveFormat());
}

// ---------------------------------------------------------------------------
// TMMCustomSoundComponent

TMMDSPComponent* TMMCustomSoundComponent::SegmentStart(bool& soundUpstream) {
  soundUpstream = false;
  TMMDSPComponent* top = this;
  for (size_t limit = WalkLimit(); limit > 0; --limit) {
    TMMDSPComponent* up = top->Input();
    if (!up || up == this) break;
    if (IsSoundComponent(up)) {
      soundUpstream = true;
      return this;
    }
    top = up;
  }
  return top;
}

void TMMCustomSoundComponent::PropagateA(TChainOperation operation, bool opening) {
  bool soundUpstream = false;
  TMMDSPComponent* start = SegmentStart(soundUpstream);
  if (opening) m_soundUpstream = soundUpstream;
  size_t limit = WalkLimit();
  for (TMMDSPComponent* c = start; c && limit > 0; c = c->Output(), --limit) {
    if (c == this) continue;
    if (opening) c->SetBufferSize(BufferSize());
    (c->*operation)();
    if (IsSoundComponent(c)) break;
  }
}

void TMMCustomSoundComponent::PropagateB(TChainOperation operation) {
  size_t limit = WalkLimit();
  for (TMMDSPComponent* c = Output(); c && c != this && limit > 0; c = c->Output(), --limit) {
    if (IsSoundComponent(c)) {
      (c->*operation)();
      break;
    }
  }
  bool soundUpstream = false;
  TMMDSPComponent* start = SegmentStart(soundUpstream);
  limit = WalkLimit();
  for (TMMDSPComponent* c = start; c && limit > 0; c = c->Output(), --limit) {
    if (c == this) continue;
    if (IsSoundComponent(c)) break;
    (c->*operation)();
  }
}

void TMMCustomSoundComponent::ChainOpen() {
  PropagateA(&TMMDSPComponent::ChainOpen, true);
  TMMDSPComponent::ChainOpen();
}

void TMMCustomSoundComponent::ChainClose() {
  PropagateB(&TMMDSPComponent::ChainClose);
  TMMDSPComponent::ChainClose();
}

void TMMCustomSoundComponent::ChainStart() {
  PropagateA(&TMMDSPComponent::ChainStart, false);
  TMMDSPComponent::ChainStart();
}

void TMMCustomSoundComponent::ChainPause() {
  PropagateA(&TMMDSPComponent::ChainPause, false);
  TMMDSPComponent::ChainPause();
}

void TMMCustomSoundComponent::ChainRestart() {
  PropagateA(&TMMDSPComponent::ChainRestart, false);
  TMMDSPComponent::ChainRestart();
}

void TMMCustomSoundComponent::ChainStop() {
  PropagateB(&TMMDSPComponent::ChainStop);
  TMMDSPComponent::ChainStop();
}

void TMMCustomSoundComponent::ChainReset() {
  PropagateA(&TMMDSPComponent::ChainReset, false);
  TMMDSPComponent::ChainReset();
}

void TMMCustomSoundComponent::ChainLooped() {
  PropagateA(&TMMDSPComponent::ChainLooped, false);
  TMMDSPComponent::ChainLooped();
}

// ---------------------------------------------------------------------------
// TMMDSPThread

TMMDSPThread::TMMDSPThread(TMMDSPComponent* owner) : TMMThreadEx(true), m_owner(owner) {
  std::lock_guard<std::mutex> lock(g_threadMutex);
  if (!g_threads) g_threads = new std::vector<TMMDSPThread*>();
  g_threads->push_back(this);
}

TMMDSPThread::~TMMDSPThread() {
  std::lock_guard<std::mutex> lock(g_threadMutex);
  if (!g_threads) return;
  auto it = std::find(g_threads->begin(), g_threads->end(), this);
  if (it != g_threads->end()) g_threads->erase(it);
  if (g_threads->empty()) {
    delete g_threads;
    g_threads = nullptr;
  }
}

const std::vector<TMMDSPThread*>* DSPThreadList() { return g_threads; }

void SyncToMainThread(const std::function<void()>& callback) {
  if (!callback) return;
  TMMDSPThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_threadMutex);
    if (g_threads) {
      const std::thread::id self = std::this_thread::get_id();
      for (TMMDSPThread* thread : *g_threads) {
        if (thread->ThreadId() == self) {
          worker = thread;
          break;
        }
      }
    }
  }
  // The lock is not held while waiting for the main thread, which may be
  // creating or ending another device thread meanwhile.
  if (worker && !cuewell::platform::IsMainThread())
    worker->Synchronize(callback);
  else
    callback();
}
