#pragma once
// TMMDSPPlugin: runs the sound through a module of an external DSP plug-in
// library (the Winamp DSP interface, plugins/abi/WinampDSP.h). The
// host loads the library, lets the application pick a module, initialises it
// and hands it every buffer that passes. A module may give back more or
// fewer frames than it got; on the pull path the host re-buffers through its
// own buffer of twice BufferSize bytes, so its caller still gets full
// buffers.
//
// Threads
//   Main thread: LoadPlugIn, OpenPlugIn, SelectModule, InitModule,
//   RestartModule, UnloadPlugIn (debug builds check it). The chain
//   operations: the thread that drives the chain, the main thread, or the
//   pulling thread when the host sits in a mixer port's input chain.
//   Fill thread (the device's callback thread in the player): BufferLoad and
//   BufferReady.
//   One lock serialises the fill thread's processing against the main
//   thread's plug-in operations, so a module is never entered by two threads
//   at once and a library is never unloaded while it runs. It is the first
//   lock on the pull path; the input is pulled with it held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMObj.h"
#include "engine/processing/MMPlgDSP.h"

class TMMDSPPlugin : public TMMDSPComponent {
 public:
  // At the end of its input the host pushes up to this much silence through
  // the module, so that what the module still holds (a limiter's
  // look-ahead, a filter's ring) comes out; the sound ends at most this much
  // after the input's. A player that ends a cart itself lets it play this
  // much longer while the module processes. dsp_enh needs up to 35 ms: its
  // 5 ms delay, then its filters ring out to exact silence within 33 ms of
  // the input's end at 44.1 kHz (35 ms at 8 kHz; the longest are short,
  // loud bass bursts and DC steps), so 40 ms leaves a margin.
  static constexpr int32_t kTailMs = 40;
  // A piece of the tail that ends in this much exact silence ends the tail
  // (a ring passing through zero gives a silent frame or two, not this).
  static constexpr int32_t kTailEndSilenceMs = 2;

  explicit TMMDSPPlugin(TMMComponent* owner = nullptr);
  // Shuts the modules down and unloads the library.
  ~TMMDSPPlugin() override;

  // Read at every buffer without the lock; off passes buffers unchanged.
  bool Enabled() const { return m_enabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool value) { m_enabled.store(value, std::memory_order_relaxed); }
  // The window handed to the modules as their parent (none by default).
  void* ParentWindow() const { return m_parentWindow; }
  void SetParentWindow(void* value) { m_parentWindow = value; }

  // Forgets the current plug-in (its modules are shut down), then queries the
  // library: true when it offers modules under a known entry point with a
  // version of at least 16. The library is not kept loaded.
  bool LoadPlugIn(const std::string& fileName);
  // OpenPlugInWindow(ParentWindow()).
  void OpenPlugIn();
  // Loads the library for use and binds its modules; raises
  // EMMPlugInError "Unable to open Module" when that fails.
  void OpenPlugInWindow(void* parentWindow);
  // Raises "Invalid Module index" without a plug-in or for an index outside
  // 0 .. count - 1.
  const TPlugInDSP* SelectModule(int32_t index);
  // Opens the plug-in, initialises the selected module for WaveFormat and
  // BufferSize ("Unable to initialise Module"), then restarts it. On an
  // initialised module only the restart happens.
  void InitModule();
  // Empties the pull buffer and restarts the initialised selected module
  // ("Unable to restart Module").
  void RestartModule();
  void UnloadPlugIn();
  bool HasPlugIn() const;
  int32_t ModuleIndex() const { return m_moduleIndex; }
  // Main thread: the current plug-in record (descriptions, count), or none.
  const TPlugInDSP* PlugIn() const { return m_plugIn.get(); }

  // None or processable 16-bit PCM; anything else raises EMMPlugInError
  // "Invalid WaveFormat" and the held format stays.
  void SetWaveFormat(const WAVEFORMATEX* value) override;
  void ChainOpen() override;
  void ChainClose() override;
  void ChainStart() override;
  void ChainStop() override;
  void ChainReset() override;
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override;
  void BufferReady(PWaveHdr lpWaveHdr) override;

 private:
  // With the lock held: the selected module when it can process now.
  TDSPModule* ReadyModule();
  void PullProcessing(PWaveHdr lpWaveHdr, bool& MoreBuffers, TDSPModule& module);
  void FlushPiece(TDSPModule& module);
  void ClearPullBuffer();

  TMMCriticalSection m_lock;
  std::atomic<bool> m_enabled{true};
  void* m_parentWindow = nullptr;
  std::unique_ptr<TPlugInDSP> m_plugIn;
  int32_t m_moduleIndex = 0;
  bool m_active = false;
  bool m_hostStarted = false;
  // The pull buffer: a header followed by 2 x BufferSize data bytes.
  std::unique_ptr<char[]> m_pullBlock;
  TMMWaveHdr* m_pull = nullptr;
  uint32_t m_pullCapacity = 0;
  uint32_t m_readPos = 0;
  bool m_inputMore = false;
  // The input said no more follows; the silence still to push through the
  // module (bytes); the module's tail is out too (nothing more to deliver).
  bool m_inputEnded = false;
  uint32_t m_flushLeft = 0;
  bool m_end = false;
};
