#pragma once
// Chain components for the chain core tests: plain stages, a source and an
// output device that write what they receive into a shared log.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "support/SourceDoubles.h"

namespace chaintest {

using Log = std::vector<std::string>;

using testsupport::Pcm;

// A plain stage. Every chain operation, format announcement and fill it gets
// is logged as "<name>.<operation>"; destruction too.
class Stage : public TMMDSPComponent {
 public:
  Stage(std::string name, Log* log, TMMComponent* owner = nullptr) : TMMDSPComponent(owner), m_log(log) {
    SetName(std::move(name));
  }
  ~Stage() override { Record("destroyed"); }

  void ChainOpen() override { Record("Open"); TMMDSPComponent::ChainOpen(); }
  void ChainClose() override { Record("Close"); TMMDSPComponent::ChainClose(); }
  void ChainStart() override { Record("Start"); TMMDSPComponent::ChainStart(); }
  void ChainPause() override { Record("Pause"); TMMDSPComponent::ChainPause(); }
  void ChainRestart() override { Record("Restart"); TMMDSPComponent::ChainRestart(); }
  void ChainStop() override { Record("Stop"); TMMDSPComponent::ChainStop(); }
  void ChainReset() override { Record("Reset"); TMMDSPComponent::ChainReset(); }
  void ChainLooped() override { Record("Looped"); TMMDSPComponent::ChainLooped(); }
  void InputFormatChanged(const WAVEFORMATEX* format) override {
    ++formatAnnouncements;
    TMMDSPComponent::InputFormatChanged(format);
  }
  // Processes on the way back, after its input has filled the buffer.
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    TMMDSPComponent::BufferLoad(hdr, more);
    Record("processed");
  }

  void Record(const std::string& what) {
    if (m_log) m_log->push_back(Name() + "." + what);
  }

  int formatAnnouncements = 0;

 private:
  Log* m_log;
};

// A source: only an Output link property; fills the buffer with a byte
// pattern and says more follows.
class Source : public Stage {
 public:
  using Stage::Stage;
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    if (OnBufferLoad) OnBufferLoad(this, hdr, more);
    Record("filled");
    std::memset(hdr->lpData, 0x5A, hdr->dwBufferLength);
    hdr->dwBytesRecorded = hdr->dwBufferLength;
    more = true;
  }
};

// A stage that, like the volume stage, takes only processable PCM.
class PcmOnlyStage : public Stage {
 public:
  using Stage::Stage;
  void SetWaveFormat(const WAVEFORMATEX* format) override {
    if (format && !IsProcessablePCM(format)) throw EMMVolumeError(EngineMessage(msgInvalidWaveFormat));
    Stage::SetWaveFormat(format);
  }
};

// An output device whose chain operations are its device operations, as in
// the real device; logs each operation on entry.
class Device : public TMMCustomWaveOutComponent {
 public:
  Device(std::string name, Log* log, TMMComponent* owner = nullptr) : TMMCustomWaveOutComponent(owner), m_log(log) {
    SetName(std::move(name));
  }

  void ChainOpen() override { Open(); }
  void ChainClose() override { Close(); }
  void ChainStart() override { Start(); }
  void ChainPause() override { Pause(); }
  void ChainRestart() override { Restart(); }
  void ChainStop() override { Stop(); }
  void ChainReset() override { Record("Reset"); TMMCustomWaveOutComponent::ChainReset(); }
  void ChainLooped() override { Record("Looped"); TMMCustomWaveOutComponent::ChainLooped(); }

  int64_t GetPosition() override { return 0; }
  void Open() override { Record("Open"); TMMCustomWaveOutComponent::ChainOpen(); }
  void Close() override { Record("Close"); TMMCustomWaveOutComponent::ChainClose(); }
  void Reset() override { Record("DeviceReset"); }
  void Start() override { Record("Start"); TMMCustomWaveOutComponent::ChainStart(); }
  void Pause() override { Record("Pause"); TMMCustomWaveOutComponent::ChainPause(); }
  void Restart() override { Record("Restart"); TMMCustomWaveOutComponent::ChainRestart(); }
  void Stop() override { Record("Stop"); TMMCustomWaveOutComponent::ChainStop(); }

  void SetNumBuffers(int32_t value) override { m_numBuffers = value; }
  int32_t NumBuffers() const override { return m_numBuffers; }
  void SetDeviceID(TMMDeviceId value) override { m_deviceId = value; }
  TMMDeviceId DeviceID() const override { return m_deviceId; }
  void SetProductName(const std::string&) override {}
  std::string ProductName() const override { return "test device"; }
  void SetCallBackMode(TMMCBMode value) override { m_mode = value; }
  TMMCBMode CallBackMode() const override { return m_mode; }

  // A device is a sink: played buffers start their journey at it.
  void BufferReady(PWaveHdr) override {}
  void Played(PWaveHdr hdr) { TMMCustomWaveOutComponent::BufferReady(hdr); }

 private:
  void Record(const std::string& what) {
    if (m_log) m_log->push_back(Name() + "." + what);
  }
  Log* m_log;
  int32_t m_numBuffers = 10;
  TMMDeviceId m_deviceId = MapperId;
  TMMCBMode m_mode = cmWindow;
};

// Links a chain top to bottom through Output.
inline void Chain(std::initializer_list<TMMDSPComponent*> components) {
  TMMDSPComponent* previous = nullptr;
  for (TMMDSPComponent* c : components) {
    if (previous) previous->SetOutput(c);
    previous = c;
  }
}

}  // namespace chaintest
