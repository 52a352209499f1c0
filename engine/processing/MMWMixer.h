#pragma once
// TMMWaveMixer: up to four input chains mixed into one stream of 16-bit stereo
// PCM at its own SampleRate. A pull stage: every buffer asked of it is asked,
// frame for frame, of each connected input; inputs in another format pass a
// conversion stream on the way; the sum goes through PcmMixStereo16 under the
// mixer's gains. It never ends: exhausted inputs are closed and the mixer
// delivers silence, always reporting more buffers.
//
// A port whose input is another mixer that is idle (every port of it
// unconnected, or exhausted and closed) is neither pulled nor mixed: the
// inner mixer's silence would add nothing (the sum is the same to the bit),
// and three idle sub-mixers beside the playing one cost as much as the
// decoding. The idle mixer's position still moves on; its OnBufferLoad is
// not raised for the buffers passed over.
//
// Since a component with four inputs has no single Input along which the
// output device's control walk could travel, the mixer opens, starts, stops
// and closes each input chain itself, from the pull: an input is opened when
// data is first needed from it and closed as soon as it is exhausted.
//
// Threads
//   BufferLoad, with every port opening, reading and closing (and the input
//   chains' ChainOpen .. ChainClose done from there), runs on the thread that
//   pulls the chain; OnOpenPort / OnClosePort are raised on it. The port lock
//   is held while one port is pulled; ChainStop takes it, so a stop from the
//   main thread waits for the port being pulled. The pull does not yield:
//   the device's buffer returns pace it (see docs/ARCHITECTURE.md).
//   The port and property setters run on the main thread while the chain is
//   stopped (debug builds check it). The chain operations run on the thread
//   that drives the chain: the main thread for the mixer the output device
//   pulls, the pulling thread for a mixer in another mixer's port. Buffers
//   are allocated at ChainOpen; a pull allocates nothing except a conversion
//   stream when a port opens.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMObj.h"
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMACMSup.h"

using TMMMixerNotifyEvent = std::function<void(TMMDSPComponent* Sender, int32_t Port)>;

constexpr int32_t kMixerPorts = 4;

class TMMWaveMixer : public TMMDSPComponent {
 public:
  explicit TMMWaveMixer(TMMComponent* owner = nullptr);
  ~TMMWaveMixer() override;

  // Ports 0 .. 3 (the properties Input1 .. Input4).
  TMMDSPComponent* Inputs(int32_t port) const;
  void SetInputs(int32_t port, TMMDSPComponent* value);
  TMMDSPComponent* Input1() const { return Inputs(0); }
  TMMDSPComponent* Input2() const { return Inputs(1); }
  TMMDSPComponent* Input3() const { return Inputs(2); }
  TMMDSPComponent* Input4() const { return Inputs(3); }
  void SetInput1(TMMDSPComponent* v) { SetInputs(0, v); }
  void SetInput2(TMMDSPComponent* v) { SetInputs(1, v); }
  void SetInput3(TMMDSPComponent* v) { SetInputs(2, v); }
  void SetInput4(TMMDSPComponent* v) { SetInputs(3, v); }
  // The mixer has no single Input; its inputs are set through the ports.
  void SetInput(TMMDSPComponent*) override {}

  // False / 0 while the port has no input.
  bool Loop(int32_t port) const;
  void SetLoop(int32_t port, bool value);
  int32_t LoopCount(int32_t port) const;
  void SetLoopCount(int32_t port, int32_t value);
  bool Loop1() const { return Loop(0); }
  bool Loop2() const { return Loop(1); }
  bool Loop3() const { return Loop(2); }
  bool Loop4() const { return Loop(3); }
  void SetLoop1(bool v) { SetLoop(0, v); }
  void SetLoop2(bool v) { SetLoop(1, v); }
  void SetLoop3(bool v) { SetLoop(2, v); }
  void SetLoop4(bool v) { SetLoop(3, v); }
  int32_t LoopCount1() const { return LoopCount(0); }
  int32_t LoopCount2() const { return LoopCount(1); }
  int32_t LoopCount3() const { return LoopCount(2); }
  int32_t LoopCount4() const { return LoopCount(3); }
  void SetLoopCount1(int32_t v) { SetLoopCount(0, v); }
  void SetLoopCount2(int32_t v) { SetLoopCount(1, v); }
  void SetLoopCount3(int32_t v) { SetLoopCount(2, v); }
  void SetLoopCount4(int32_t v) { SetLoopCount(3, v); }

  int32_t SampleRate() const { return m_sampleRate; }
  // Stored as Clamp(value, 8000, 100000); the own format follows.
  void SetSampleRate(int32_t value);
  int32_t Volume() const { return m_volume; }
  void SetVolume(int32_t value);
  int32_t Panning() const { return m_panning; }
  void SetPanning(int32_t value);
  int32_t LeftGain() const;
  int32_t RightGain() const;
  TMMTimeFormats TimeFormat() const { return m_timeFormat; }
  void SetTimeFormat(TMMTimeFormats value) { m_timeFormat = value; }
  // Stored only; mixing does not consult it.
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value) { m_enabled = value; }

  // Frames delivered since the last start or reset, in TimeFormat units.
  int64_t Position() const;
  // Any thread. The port's input has delivered everything it had (its end
  // was reported and the conversion gave out what it held, or it could not
  // be converted) and its chain is closed; and the frames the port
  // contributed since it was opened.
  bool PortFinished(int32_t port) const;
  int64_t PortConsumed(int32_t port) const;
  // Any thread. Started, and no port has anything to deliver before the next
  // start: each is unconnected, or its input is exhausted and closed.
  bool Idle() const;

  TMMMixerNotifyEvent OnOpenPort;
  TMMMixerNotifyEvent OnClosePort;

  // --- own virtual operations, in slot order ---------------------------------
  virtual int64_t TimeToSamplesValue(int64_t value) const;
  virtual int64_t SamplesToTimeValue(int64_t samples) const;
  // Whether value may become the input of port (not this mixer, not another
  // port's input, has an "Output" link, not downstream of the mixer).
  virtual bool CanConnectPort(int32_t port, TMMDSPComponent* value);

  // --- chain operations -----------------------------------------------------
  // Processable PCM or none; a present format sets SampleRate, and the
  // mixer keeps its own 16-bit stereo record.
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void InputFormatChanged(const WAVEFORMATEX*) override {}
  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void ChainReset() override;
  void BufferReady(PWaveHdr) override {}
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  void LinkChanging(TMMDSPComponent* partner, bool outputSide, const std::string& propertyName) override;
  bool CanConnectOutput(TMMDSPComponent* component) override;
  bool HasLinkProperty(const std::string& name) const override;
  TMMDSPComponent* LinkProperty(const std::string& name) const override;
  void Notification(TMMComponent* component, TOperation operation) override;

 private:
  struct Port {
    TMMDSPComponent* input = nullptr;
    TMMWaveMixer* mixer = nullptr;  // the input when it is a mixer
    std::atomic<int64_t> consumed{0};
    bool loop = false;
    uint16_t loopCount = 0;
    int32_t loopsLeft = 0;
    std::atomic<bool> finished{false};
    std::atomic<bool> closed{false};  // exhausted and closed, for PortFinished
    bool announced = false;
    bool converting = false;
    bool conversionReady = false;
    bool flushed = false;  // the stream gave out what it held at the end
    PMMConversionStream stream = nullptr;
    // C bytes; only the bytes valid counts are ever read.
    std::unique_ptr<int16_t[]> buffer;
    uint32_t valid = 0;
  };

  void RebuildFormat();
  void Reset();
  void OpenPort(int32_t i);
  void ClosePort(int32_t i);
  void CloseAllPorts();
  void PullPort(int32_t i, uint32_t bytes);
  int32_t ReadPort(int32_t i, char* target, int32_t want);
  int32_t ReadPortConverted(int32_t i, char* target, int32_t want);
  int32_t LoadInput(int32_t i, char* data, uint32_t length, bool& more);
  void WalkInputChain(TMMDSPComponent* input, bool open);
  void FreeWorkingState();

  Port m_ports[kMixerPorts];
  int32_t m_sampleRate = 44100;
  int32_t m_volume = 16384;
  int32_t m_panning = 0;
  TMMGainPair m_gains;
  TMMTimeFormats m_timeFormat = tfMillisecond;
  bool m_enabled = true;

  // Working state while opened.
  uint32_t m_capacity = 0;  // C = Max(65536, BufferSize)
  TMMMixList* m_mixList = nullptr;
  // 2 x C bytes, written before it is read. Neither it nor the port buffers
  // are cleared at the open: a page is first touched when a buffer fills it
  // (4 KB device buffers touch 4 KB of the ports that play; clearing the
  // 384 KB of each of the player's five mixers cost a play's start
  // milliseconds in page faults).
  std::unique_ptr<int32_t[]> m_accumulator;
  std::atomic<bool> m_mixOpened{false};
  std::atomic<bool> m_mixStarted{false};
  std::atomic<int64_t> m_position{0};
  TMMCriticalSection m_lock;
  TMMWaveHdr m_scratch{};
};
