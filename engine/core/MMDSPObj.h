#pragma once
// The chain core: the base of every audio processing component, the links
// between components, format announcement, the state flags, the two buffer
// flows, the control walk of sound components (output devices) and the
// thread base of device components.
//
// Sound is pulled: the output device calls BufferLoad on its Input, each stage
// asks its own Input first and then works on the filled data in place.
// Played buffers are pushed: the device calls BufferReady on itself and the
// header travels down the Output links to the displays.
//
// Threads
//   Linking, format and buffer-size changes, the state operations and the
//   registry run on the main thread. BufferLoad / BufferReady (and their
//   callbacks) run on the thread that handles the device's finished buffers.
//   The core takes no lock and allocates nothing in BufferLoad / BufferReady;
//   callers change links and formats only while the driving device is stopped.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/MMComponent.h"
#include "engine/core/MMObj.h"
#include "engine/core/MMWaveFormat.h"

class TMMNonVisualComponent : public TMMComponent {
 public:
  using TMMComponent::TMMComponent;
};

class TMMCustomDSPComponent : public TMMNonVisualComponent {
 public:
  using TMMNonVisualComponent::TMMNonVisualComponent;
};

class TMMDSPComponent;

// Fired for every played buffer that reaches a component.
using TMMBufferEvent = std::function<void(TMMDSPComponent* Sender, PWaveHdr lpWaveHdr)>;
// Fired for every fill that passes a component, before its input is asked.
using TMMBufferLoadEvent = std::function<void(TMMDSPComponent* Sender, PWaveHdr lpWaveHdr, bool& MoreBuffers)>;

// Link property names are kept to this many characters.
constexpr size_t kMaxLinkNameLength = 20;

class TMMDSPComponent : public TMMCustomDSPComponent {
 public:
  explicit TMMDSPComponent(TMMComponent* owner = nullptr);
  // Unlinks Input, then Output (the former output loses its format), drops
  // the format, leaves ComponentRegistry, then leaves the owner.
  ~TMMDSPComponent() override;

  // Removal notice: a linked partner that leaves the owner is unlinked
  // through SetInput / SetOutput.
  void Notification(TMMComponent* component, TOperation operation) override;

  // --- virtual operations, in slot order -----------------------------------
  // Input's format (or, without input, the own one towards Output) is
  // announced again. Nothing while loading or destroying.
  virtual void UpdateFormat();
  // Broadcast through NotifyLinkChange: partner lets go of the component
  // that refers to it through its link property propertyName.
  virtual void LinkChanging(TMMDSPComponent* partner, bool outputSide, const std::string& propertyName);
  // Cycles, self-links and partners without the needed link property are
  // ignored silently. Linking stops a started component first.
  virtual void SetInput(TMMDSPComponent* value);
  virtual TMMDSPComponent* Input() const { return m_input; }
  virtual void SetOutput(TMMDSPComponent* value);
  virtual TMMDSPComponent* Output() const { return m_output; }
  // Keeps an owned copy of value and announces it to Output. Given the held
  // record itself, copies nothing and only announces it again.
  virtual void SetWaveFormat(const WAVEFORMATEX* value);
  virtual PWaveFormatEx WaveFormat() const { return m_waveFormat.get(); }
  // ActiveBufferSize while Opened, else the requested size.
  virtual int32_t BufferSize() const;
  virtual void SetBufferSize(int32_t value);
  virtual void InputFormatChanged(const WAVEFORMATEX* format);
  virtual void ChainOpen();
  virtual void ChainClose();
  virtual void ChainStart();
  virtual void ChainPause();
  virtual void ChainRestart();
  virtual void ChainStop();
  virtual void ChainReset();
  virtual void ChainLooped();
  // Fill thread. Fires OnBufferReady, then passes the header to Output.
  virtual void BufferReady(PWaveHdr lpWaveHdr);
  // Fill thread. Fires OnBufferLoad, then asks Input to fill the header.
  virtual void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers);
  // Store the reference and the name (cut to 20 characters); nothing else.
  // A component without a single Input link (the mixer) keeps the link name
  // of its ports here with component none.
  virtual void SetInputLink(TMMDSPComponent* component, const std::string& propertyName);
  virtual void SetOutputLink(TMMDSPComponent* component, const std::string& propertyName);
  // component may become Input: not this one, has an "Output" link property
  // and does not lie downstream.
  virtual bool CanConnectInput(TMMDSPComponent* component);
  // component may become Output: not this one, has an "Input" link property
  // (or AcceptsInputLink) and does not lie upstream.
  virtual bool CanConnectOutput(TMMDSPComponent* component);

  // --- link properties ------------------------------------------------------
  // Plain stages have "Input" and "Output"; sources override to "Output"
  // only, the mixer adds "Input1" .. "Input4". Names compare exactly.
  virtual bool HasLinkProperty(const std::string& name) const;
  // The component the named link property refers to; none for an unknown name.
  virtual TMMDSPComponent* LinkProperty(const std::string& name) const;

  // --- fields -----------------------------------------------------------------
  uint32_t ActiveBufferSize() const { return m_activeBufferSize; }
  bool Opened() const { return m_opened; }
  bool Started() const { return m_started; }
  bool Paused() const { return m_paused; }
  bool AcceptsInputLink() const { return m_acceptsInputLink; }
  void SetAcceptsInputLink(bool value) { m_acceptsInputLink = value; }
  const std::string& InputLinkName() const { return m_inputLinkName; }
  const std::string& OutputLinkName() const { return m_outputLinkName; }

  TMMBufferEvent OnBufferReady;
  TMMBufferLoadEvent OnBufferLoad;

 protected:
  // Sets WaveFormat to the held record, so a format held back while loading
  // reaches the components downstream.
  void Loaded() override;
  void SetOpened(bool value) { m_opened = value; }
  void SetStarted(bool value) { m_started = value; }
  void SetPaused(bool value) { m_paused = value; }

 private:
  TMMDSPComponent* m_input = nullptr;
  TMMDSPComponent* m_output = nullptr;
  TMMFormat m_waveFormat;
  int32_t m_bufferSize = 2048;
  uint32_t m_activeBufferSize = 2048;
  bool m_opened = false;
  bool m_started = false;
  bool m_paused = false;
  bool m_acceptsInputLink = false;
  std::string m_inputLinkName;
  std::string m_outputLinkName;
};

// Every live TMMDSPComponent in order of construction; none while empty.
// Main thread only (on a thread inside a TPrivateComponents scope: that
// scope's components).
const std::vector<TMMDSPComponent*>* ComponentRegistry();

// Calls LinkChanging(source, outputSide, propertyName) on every registered
// component, in list order. Main thread (inside a TPrivateComponents scope:
// the scope's components only).
void NotifyLinkChange(TMMDSPComponent* source, bool outputSide, const std::string& propertyName);

// While it lives, the components its thread makes are the thread's own: they
// join a registry of the scope instead of the process's, and their link
// changes are told only to one another. A worker (the loudness analyser)
// builds and plays a private chain that way without reading or writing the
// main thread's components or their list. Every component made inside must
// go before the scope ends, on the same thread; none may be linked to a
// component outside it.
class TPrivateComponents {
 public:
  TPrivateComponents();
  ~TPrivateComponents();
  TPrivateComponents(const TPrivateComponents&) = delete;
  TPrivateComponents& operator=(const TPrivateComponents&) = delete;

 private:
  std::vector<TMMDSPComponent*> m_components;
  std::vector<TMMDSPComponent*>* m_outer;
};

// ---------------------------------------------------------------------------
// Device identifiers and callback modes of sound components.
using TMMDeviceId = int32_t;
constexpr TMMDeviceId MapperId = -1;
constexpr TMMDeviceId InvalidId = -2;

enum TMMCBMode { cmWindow, cmCallback, cmThread };

// A sound component (an audio device). It carries the control operations to
// the plain components of its segment of the chain:
//   form A (ChainOpen, ChainStart, ChainPause, ChainRestart, ChainReset,
//   ChainLooped): every plain component from the segment start down to the
//   end of the chain or to the next sound component inclusive gets the
//   operation (with this component's BufferSize first on ChainOpen); then
//   the base operation of this component;
//   form B (ChainClose, ChainStop): the next sound component downstream first,
//   then the plain components of the segment; then the base operation.
// The segment starts at the top of the chain, or at this component when
// another sound component lies upstream (SoundUpstream, found by ChainOpen).
// Walks follow single Input / Output links, so they stop at a mixer.
class TMMCustomSoundComponent : public TMMDSPComponent {
 public:
  using TMMDSPComponent::TMMDSPComponent;

  bool SoundUpstream() const { return m_soundUpstream; }

  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainPause() override;
  void ChainRestart() override;
  void ChainStop() override;
  void ChainReset() override;
  void ChainLooped() override;

  virtual void SetNumBuffers(int32_t value) = 0;
  virtual int32_t NumBuffers() const = 0;
  virtual void SetDeviceID(TMMDeviceId value) = 0;
  virtual TMMDeviceId DeviceID() const = 0;
  virtual void SetProductName(const std::string& value) = 0;
  virtual std::string ProductName() const = 0;
  virtual void SetCallBackMode(TMMCBMode value) = 0;
  virtual TMMCBMode CallBackMode() const = 0;

 private:
  using TChainOperation = void (TMMDSPComponent::*)();
  TMMDSPComponent* SegmentStart(bool& soundUpstream);
  void PropagateA(TChainOperation operation, bool opening);
  void PropagateB(TChainOperation operation);

  bool m_soundUpstream = false;
};

// An output device. Its concrete descendant implements ChainOpen .. ChainStop
// by calling Open .. Stop, so chain and device operations are one entry
// point each; Reset (flush and refill the device queue) is separate from
// ChainReset.
class TMMCustomWaveOutComponent : public TMMCustomSoundComponent {
 public:
  using TMMCustomSoundComponent::TMMCustomSoundComponent;

  // Played position in TimeFormat units.
  virtual int64_t GetPosition() = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void Reset() = 0;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Restart() = 0;
  virtual void Stop() = 0;

  TMMTimeFormats TimeFormat() const { return m_timeFormat; }
  virtual void SetTimeFormat(TMMTimeFormats value) { m_timeFormat = value; }

 private:
  TMMTimeFormats m_timeFormat = tfByte;
};

// ---------------------------------------------------------------------------
// The worker thread of a device component: created suspended (the owner
// resumes it) and listed in DSPThreadList while it lives. Its body is the
// device's. Construct and destroy on the main thread.
class TMMDSPThread : public TMMThreadEx {
 public:
  explicit TMMDSPThread(TMMDSPComponent* owner);
  ~TMMDSPThread() override;

  TMMDSPComponent* Owner() const { return m_owner; }

 private:
  TMMDSPComponent* m_owner;
};

// Every live TMMDSPThread in order of construction; none while empty.
// Main thread only.
const std::vector<TMMDSPThread*>* DSPThreadList();

// Any thread. Called on the worker thread of a registered TMMDSPThread, runs
// callback on the main thread through that thread's Synchronize and waits for
// it; everywhere else calls it directly. An unset callback does nothing.
void SyncToMainThread(const std::function<void()>& callback);

// The same for callback(object), e.g. an OnOpen event with its sender.
template <class Callback, class Object>
void SyncToMainThread(const Callback& callback, Object* object) {
  if constexpr (std::is_constructible_v<bool, const Callback&>) {
    if (!static_cast<bool>(callback)) return;
  }
  SyncToMainThread(std::function<void()>([&callback, object] { callback(object); }));
}
