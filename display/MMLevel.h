#pragma once
// TMMLevel: the segmented peak meter. It takes pieces of played PCM from a
// connector, finds the peak of each, averages and smooths it, maps it to lit
// segments on a decibel or linear scale, holds a peak marker and lets it
// fall, and draws each changed frame into its canvas with one hand-over to
// the surface.
//
// Threads: pieces, painting and property changes on the main thread. The
// peak tick runs on the shared tick service's thread and only moves the peak
// marker (peak, countdown, redraw flag); the next piece draws it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

#include "display/MMDisplay.h"
#include "display/MMDisplayTypes.h"
#include "display/MMObj.h"
#include "engine/output/MMTicks.h"

CUEWELL_ENGINE_ERROR(EMMLevelError);

class TMMCustomLevel : public TMMDIBGraphicControl, public TMMDisplayClient {
 public:
  explicit TMMCustomLevel(TMMComponent* owner = nullptr, const char* className = "TMMCustomLevel");
  ~TMMCustomLevel() override;

  // Display contract.
  int32_t BytesPerUpdate() override;
  void SetWaveFormat(const WAVEFORMATEX* format) override;
  void ProcessData(const void* data) override;
  void ResetDisplay() override;

  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value);
  TMMLevelKind Kind() const { return m_kind; }
  void SetKind(TMMLevelKind kind);
  TMMLevelDirection Direction() const { return m_direction; }
  void SetDirection(TMMLevelDirection direction);
  int32_t SpotWidth() const { return m_spotWidth; }
  void SetSpotWidth(int32_t value);
  int32_t SpotSpace() const { return m_spotSpace; }
  void SetSpotSpace(int32_t value);
  // 0..2 Bar1..3Color (lit), 3..5 Inactive1..3Color (unlit).
  TColor Colors(int32_t index) const { return m_colors[static_cast<size_t>(index)]; }
  void SetColors(int32_t index, TColor color);
  bool InactiveDoted() const { return m_inactiveDoted; }
  void SetInactiveDoted(bool value);
  bool ActiveDoted() const { return m_activeDoted; }
  void SetActiveDoted(bool value);
  // index 0 Point1, 1 Point2; 1..100 percent of the segments.
  int32_t Points(int32_t index) const { return m_points[static_cast<size_t>(index)]; }
  void SetPoints(int32_t index, int32_t value);
  TMMBits BitLength() const { return m_bitLength; }
  void SetBitLength(TMMBits value) { m_bitLength = value; }
  TMMChannel Channel() const { return m_channel; }
  void SetChannel(TMMChannel value) { m_channel = value; }
  TMMMode Mode() const { return static_cast<TMMMode>(m_mode); }
  void SetMode(TMMMode value) { m_mode = static_cast<int32_t>(value); }
  // -8..32, the level is scaled by (Gain + 8) / 8; other values are ignored.
  int32_t Gain() const { return m_gainNumerator - 8; }
  void SetGain(int32_t value);
  int32_t Samples() const { return m_samples; }
  void SetSamples(int32_t value);
  int32_t Sensitivy() const { return m_sensitivy; }
  void SetSensitivy(int32_t value);
  bool LogAmp() const { return m_logAmp; }
  void SetLogAmp(bool value);
  int32_t NumPeaks() const { return m_numPeaks; }
  void SetNumPeaks(int32_t value);
  int32_t PeakDelay() const { return m_peakDelay; }
  void SetPeakDelay(int32_t value);
  int32_t PeakSpeed() const { return m_peakSpeed.load(std::memory_order_relaxed); }
  void SetPeakSpeed(int32_t value);
  TMMDecayMode DecayMode() const { return m_decayMode; }
  void SetDecayMode(TMMDecayMode mode);
  int32_t Decay() const { return m_decay; }
  void SetDecay(int32_t value);
  // Percent of full scale, 0..100.
  int32_t Value() const;
  void SetValue(int32_t value);
  // index 0 left (mono), 1 right.
  int32_t DCOffset(int32_t index) const { return -m_dcOffset[static_cast<size_t>(index)]; }
  void SetDCOffset(int32_t index, int32_t value);
  const TMMFont& Font() const { return m_font; }
  void SetFont(const TMMFont& font) { m_font = font; }

  // Geometry in force (after the last layout).
  int32_t SegmentCount() const { return m_segments; }
  int32_t Margin() const { return m_margin; }
  int32_t Zone1Limit() const { return m_p1; }
  int32_t Zone2Limit() const { return m_p2; }
  int32_t DisplayedSegments() const { return m_displayed; }
  int32_t PeakSegment() const { return m_peak.load(std::memory_order_relaxed); }
  float DecayFactor() const { return m_decayParams.Factor; }
  int32_t DecayRingLength() const { return m_decayParams.RingLength; }

  // One step of the peak hold, as the tick service runs it every 25 ms.
  void PeakTick();
  // The tick service's client of this meter (for suspending it).
  TMMTickClient PeakTickClient() const { return m_tickClient; }

  std::function<void(TMMCustomLevel* sender)> OnPaint;
  std::function<void(TMMCustomLevel* sender, TMMDIBCanvas& canvas, int32_t peak, int32_t lit, const TMMRect& rect)>
      OnDrawBar;
  std::function<void(TMMCustomLevel* sender)> OnGainOverflow;
  std::function<void(TMMCustomLevel* sender)> OnPcmOverflow;
  std::function<void(TMMCustomLevel* sender)> OnIntegral;
  // After clearing OnDrawBar, rebuilds the unlit picture.
  void DrawBarChanged();

  void Paint() override;

 protected:
  void LayoutChanged() override;
  void Loaded() override;

 private:
  void ShowLevel(int32_t v);
  void ResetDecay();
  void RebuildUnlit();
  void DrawFrame();
  void DrawSegments(TMMDIBCanvas& canvas, int32_t from, int32_t count, bool lit, bool dotted, int32_t& next,
                    int32_t colorOf);
  TMMRect SegmentRect(int32_t i) const;
  int32_t Zone(int32_t i) const { return i <= m_p1 ? 0 : (i <= m_p2 ? 1 : 2); }
  void SuspendTicks();
  void ResumeTicks();

  bool m_enabled = true;
  TMMLevelKind m_kind = lkHorizontal;
  TMMLevelDirection m_direction = dirNormal;
  int32_t m_spotWidth = 1;
  int32_t m_spotSpace = 1;
  std::array<TColor, 6> m_colors{clAqua, clAqua, clRed, clTeal, clTeal, clMaroon};
  bool m_inactiveDoted = false;
  bool m_activeDoted = false;
  std::array<int32_t, 2> m_points{50, 85};
  TMMBits m_bitLength = b8Bit;
  TMMChannel m_channel = chBoth;
  int32_t m_mode = mMono;
  int32_t m_gainNumerator = 8;
  int32_t m_samples = 50;
  int32_t m_sensitivy = -35;
  bool m_logAmp = true;
  int32_t m_numPeaks = 1;
  int32_t m_peakDelay = 20;
  std::atomic<int32_t> m_peakSpeed{0};  // read by the peak tick
  TMMDecayMode m_decayMode = dmNone;
  int32_t m_decay = 1;
  std::array<int32_t, 2> m_dcOffset{0, 0};  // stored negated: added to each sample
  TMMFont m_font{"Small Fonts", -9};

  // Geometry.
  TMMRect m_client;
  int32_t m_dibWidth = 1, m_dibHeight = 1;
  int32_t m_segments = 1, m_margin = 0, m_p1 = 0, m_p2 = 0;
  TMMDIBCanvas m_cache;     // the bar unlit
  TMMDIBCanvas m_litCache;  // the bar with every segment lit

  // Averaging over 10 pieces.
  std::array<int32_t, 10> m_window{};
  int32_t m_fill = 0;
  int32_t m_lastAverage = 0;

  // Decay.
  TMMDecayParams m_decayParams;
  TMMDecayRing m_ring;
  std::array<int32_t, kDecayRingMax> m_ringValues{};
  int32_t m_ringSum = 0;
  float m_smoothed = 0.0f;

  int32_t m_displayed = 0;
  std::atomic<int32_t> m_peak{0};
  std::atomic<int32_t> m_countdown{0};
  std::atomic<bool> m_peakRedraw{false};
  TMMTickClient m_tickClient = nullptr;
  bool m_suspendedDisabled = false;
  bool m_suspendedNoPeaks = false;
};

class TMMLevel : public TMMCustomLevel {
 public:
  explicit TMMLevel(TMMComponent* owner = nullptr) : TMMCustomLevel(owner, "TMMLevel") {}
  ~TMMLevel() override;
};
