#pragma once
// TMMLight: the colour organ. Three lights (bass red, middle green, treble
// yellow) glow with the energy of three frequency bands of the played sound.
// Each piece is windowed and transformed (display/MMFFT.h), the bin
// magnitudes smoothed, three band values formed, and the lights re-coloured
// by palette animation: the shapes are drawn once into the 8-bit canvas with
// animated colour indices, and while playing a repaint only rewrites those
// colour-table entries and hands the canvas to the surface once.
//
// Threads: the main thread (connector cycles and painting).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "display/MMDisplay.h"
#include "display/MMDisplayTypes.h"
#include "display/MMFFT.h"
#include "display/MMObj.h"

CUEWELL_ENGINE_ERROR(EMMLightError);

enum TMMFFTWindow { fwRectangular, fwHamming, fwHanning, fwBlackman, fwGaussian, fwWelch, fwParzen };
enum TMMLightPeakMode { pmRMS, pmPeak, pmAverage };
enum TMMLightKind { lkCircle, lkSphere };
enum TMMLightArrange { laLine, laTriangle };

// Window value i of an n-point window: floor(f(i) x 32767 + 0.5), f computed
// in single precision.
int32_t FFTWindowValue(TMMFFTWindow window, int32_t i, int32_t n);

class TMMLight : public TMMDIBGraphicControl, public TMMDisplayClient {
 public:
  static constexpr int32_t kMaxFFTLength = 4096;
  // The canvas animates at most 236 colours: three spheres of 78 zones.
  static constexpr int32_t kMaxZoneCount = 78;

  explicit TMMLight(TMMComponent* owner = nullptr);
  ~TMMLight() override;

  // Display contract.
  int32_t BytesPerUpdate() override;
  void SetWaveFormat(const WAVEFORMATEX* format) override;
  void ProcessData(const void* data) override;
  void ResetDisplay() override;

  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value);
  TMMMode Mode() const { return static_cast<TMMMode>(m_mode); }
  void SetMode(TMMMode value) { m_mode = static_cast<int32_t>(value); }
  TMMBits BitLength() const { return m_bitLength; }
  void SetBitLength(TMMBits value) { m_bitLength = value; }
  TMMChannel Channel() const { return m_channel; }
  void SetChannel(TMMChannel value) { m_channel = value; }
  int32_t SampleRate() const { return m_sampleRate; }
  void SetSampleRate(int32_t value);
  int32_t FFTLength() const { return m_fftLength; }
  void SetFFTLength(int32_t value);
  TMMFFTWindow Window() const { return m_window; }
  void SetWindow(TMMFFTWindow window);
  TMMDecayMode DecayMode() const { return m_decayMode; }
  void SetDecayMode(TMMDecayMode mode);
  int32_t Decay() const { return m_decay; }
  void SetDecay(int32_t value);
  // index 0 AmplitudeScale, 1 GainBass, 2 GainMiddle, 3 GainTreble; 0..1000.
  int32_t Gains(int32_t index) const;
  void SetGains(int32_t index, int32_t value);
  TMMLightPeakMode PeakMode() const { return m_peakMode; }
  void SetPeakMode(TMMLightPeakMode mode);
  TMMLightKind Kind() const { return m_kind; }
  void SetKind(TMMLightKind kind);
  TMMLightArrange Arrange() const { return m_arrange; }
  void SetArrange(TMMLightArrange arrange);
  int32_t TriangleDist() const { return m_triangleDist; }
  void SetTriangleDist(int32_t value);
  float SphereHorz() const { return m_sphereHorz; }
  void SetSphereHorz(float value);
  float SphereVert() const { return m_sphereVert; }
  void SetSphereVert(float value);
  int32_t ZoneCount() const { return m_zoneCount; }
  void SetZoneCount(int32_t value);

  // Keeps each side at least 2 x BevelExtent + 5.
  void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override;

  // Analysis and geometry in force.
  int32_t BandFirst(int32_t band) const { return m_first[static_cast<size_t>(band)]; }
  int32_t BandEnd(int32_t band) const { return m_end[static_cast<size_t>(band)]; }
  int32_t BinValue(int32_t k) const { return m_bins[static_cast<size_t>(k)]; }
  int32_t WindowTable(int32_t i) const { return m_windowTable[static_cast<size_t>(i)]; }
  // Brightness last applied to light i (0 bass, 1 middle, 2 treble), -1 none.
  int32_t Brightness(int32_t i) const { return m_lastBrightness[static_cast<size_t>(i)]; }
  int32_t Radius() const { return m_radius; }
  // Light i's square in canvas coordinates (empty when nothing is drawn).
  TMMRect LightSquare(int32_t i) const { return m_squares[static_cast<size_t>(i)]; }

  std::function<void(TMMLight* sender)> OnPcmOverflow;

  void Paint() override;

 protected:
  void LayoutChanged() override;
  void Loaded() override;

 private:
  void RebuildWindow();
  void ComputeBands();
  void ResetAnalysis();
  void BuildPicture();
  // Main thread: a look setter; the picture is rebuilt only on a change.
  template <class T>
  void RebuildWith(T& field, T value) {
    if (value == field) return;
    field = value;
    BuildPicture();
  }
  void Repaint();
  int32_t BandValue(int32_t j) const;

  bool m_enabled = true;
  int32_t m_mode = mMono;
  TMMBits m_bitLength = b8Bit;
  TMMChannel m_channel = chBoth;
  int32_t m_sampleRate = 11025;
  int32_t m_fftLength = 128;
  TMMFFTWindow m_window = fwHamming;
  TMMDecayMode m_decayMode = dmNone;
  int32_t m_decay = 1;
  float m_ampFactor = 1.0f;
  std::array<float, 3> m_bandGain{0.05f, 0.05f, 0.05f};
  TMMLightPeakMode m_peakMode = pmPeak;
  TMMLightKind m_kind = lkCircle;
  TMMLightArrange m_arrange = laLine;
  int32_t m_triangleDist = 10;
  float m_sphereHorz = 1.0f;
  float m_sphereVert = 1.0f;
  int32_t m_zoneCount = 60;

  std::unique_ptr<TMMFFT> m_fft;
  std::vector<int32_t> m_windowTable;
  std::vector<float> m_work;
  std::vector<int16_t> m_spectrum;
  std::vector<int32_t> m_bins;
  std::vector<float> m_smoothed;
  std::vector<int32_t> m_ringRows;  // kDecayRingMax rows of kMaxFFTLength / 2
  std::vector<int32_t> m_ringSums;
  TMMDecayParams m_decayParams;
  TMMDecayRing m_ring;

  std::array<int32_t, 3> m_first{0, 0, 0};
  std::array<int32_t, 3> m_end{0, 0, 0};
  std::array<int32_t, 3> m_lastBrightness{-1, -1, -1};
  std::array<int32_t, 3> m_bandValue{0, 0, 0};

  TMMRect m_client;
  int32_t m_dibWidth = 4, m_dibHeight = 4;
  int32_t m_radius = 0;
  std::array<TMMRect, 3> m_squares{};
  bool m_built = false;
};
