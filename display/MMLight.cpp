/*
 * Turns PCM pieces into three coloured lights whose brightness follows the bass, middle and treble
 * energy. ProcessData windows one FFT length of samples into m_work, transforms it, turns each bin
 * pair into a smoothed magnitude in m_bins, and paints. Repaint folds those bins into three band
 * values, using the bin ranges that ComputeBands derives from sample rate and length, and rewrites
 * only the animated palette entries. BuildPicture draws the shapes once with those animated
 * indices and resets analysis state, so every setter that changes geometry, rate or length ends in
 * it.
 */
#include "display/MMLight.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/MMMessages.h"
#include "engine/core/MMWaveFormat.h"
#include "platform/ThreadRole.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// std::nearbyint follows the current rounding mode, which by default sends halves to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// The light colour of brightness b: bass red, middle green, treble yellow.
TColor LightColor(int32_t light, int32_t b) {
  // Out-of-range brightness is clamped, and any light index other than 0 or 1 gets the treble
  // colour.
  const uint8_t v = static_cast<uint8_t>(std::clamp(b, 0, 255));
  if (light == 0) return RGB(v, 0, 0);
  if (light == 1) return RGB(0, v, 0);
  return RGB(v, v, 0);
}

}  // namespace

// The Gaussian, Welch and Parzen forms peak at i = n/2. Hamming at i = 0 gives f = 0.08, or about
// 2621, and rectangular gives 32767. A window value outside the switch leaves f at 1.
int32_t FFTWindowValue(TMMFFTWindow window, int32_t i, int32_t n) {
  const float fi = static_cast<float>(i), fn = static_cast<float>(n);
  float f = 1.0f;
  switch (window) {
    case fwRectangular: f = 1.0f; break;
    case fwHamming: f = 0.54f - 0.46f * std::cos(2.0f * kPi * fi / fn); break;
    case fwHanning: f = 0.5f - 0.5f * std::cos(2.0f * kPi * fi / fn); break;
    case fwBlackman:
      f = 0.42f - 0.5f * std::cos(2.0f * kPi * fi / fn) + 0.08f * std::cos(4.0f * kPi * fi / fn);
      break;
    case fwGaussian: {
      const float q = 2.0f * fi - fn;
      f = std::exp(-5.0f * q * q / (fn * fn));
      break;
    }
    case fwWelch: {
      const float q = (2.0f * fi - fn) / (fn + 1.0f);
      f = 1.0f - q * q;
      break;
    }
    case fwParzen: f = 1.0f - std::fabs((2.0f * fi - fn) / (fn + 1.0f)); break;
  }
  // The 32767 scale is removed again in ProcessData by its integer division, by 32768 for 16-bit
  // samples and by 128 for 8-bit ones.
  return static_cast<int32_t>(std::floor(static_cast<double>(f) * 32767.0 + 0.5));
}

TMMLight::TMMLight(TMMComponent* owner) : TMMDIBGraphicControl(owner, "TMMLight") {
  // Every buffer is sized for the longest transform now, so no later length
  // change or piece allocates more than the transform object itself.
  constexpr size_t n = kMaxFFTLength, half = kMaxFFTLength / 2;
  m_windowTable.resize(n);
  m_work.resize(n);
  m_spectrum.resize(n);
  m_bins.resize(half);
  m_smoothed.resize(half);
  m_ringRows.resize(static_cast<size_t>(kDecayRingMax) * half);
  m_ringSums.resize(half);
  // Create takes the base-2 exponent, so 7 builds the 128-point transform that matches the default
  // m_fftLength; a null result throws.
  m_fft = TMMFFT::Create(7);
  if (!m_fft) throw std::bad_alloc();
  RebuildWindow();
  ComputeBands();
  DIBCanvas().SetPaletteRealize(true);
  SetBounds(0, 0, 194, 90);
  // Until this point, any BuildPicture reached through SetBounds returns early, so the one real
  // build runs with window and bands ready.
  m_built = true;
  BuildPicture();
}

TMMLight::~TMMLight() {
  MarkDestroying();
  LeaveOwner();
}

// --- display contract ----------------------------------------------------------

int32_t TMMLight::BytesPerUpdate() { return (m_bitLength + 1) * (m_mode + 1) * m_fftLength; }

void TMMLight::SetWaveFormat(const WAVEFORMATEX* format) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetWaveFormat");
  // A rejected format throws before any field changes.
  if (!IsProcessablePCM(format)) throw EMMLightError(EngineMessage(msgInvalidWaveFormat));
  SetSampleRate(static_cast<int32_t>(format->nSamplesPerSec));
  // 8-bit maps to 0 and 16-bit to 1, mono to 0 and stereo to 1, so BytesPerUpdate's (bits + 1) ×
  // (mode + 1) × length gives 512 for 16-bit stereo at 128 points.
  m_bitLength = static_cast<TMMBits>(format->wBitsPerSample / 8 - 1);
  m_mode = format->nChannels - 1;
}

void TMMLight::ProcessData(const void* data) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::ProcessData");
  // Disabled, hidden or null input returns without touching analysis state.
  if (!m_enabled || !Visible() || data == nullptr) return;
  const int32_t n = m_fftLength;
  const int32_t channels = m_mode + 1;
  if (m_bitLength == b16Bit) {
    const int16_t* p = static_cast<const int16_t*>(data);
    // Frames are interleaved, so p steps by the channel count and p[0] and p[1] are the left and
    // right samples of frame i.
    for (int32_t i = 0; i < n; ++i, p += channels) {
      int32_t s;
      int32_t limit = 32766;
      if (channels == 1 || m_channel == chLeft) {
        s = p[0];
      } else if (m_channel == chRight) {
        s = p[1];
      } else {
        s = (p[0] + p[1]) / 2;
        limit = 32765;
      }
      // The two-channel average uses a threshold one lower than a single channel does.
      if (s > limit && OnPcmOverflow) OnPcmOverflow(this);
      // Dividing by 32768 removes the window scale: a 32767 sample under a 32767 weight becomes
      // 32766.
      m_work[static_cast<size_t>(i)] =
          static_cast<float>(static_cast<int64_t>(s) * m_windowTable[static_cast<size_t>(i)] / 32768);
    }
  } else {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < n; ++i, p += channels) {
      int32_t s;
      if (channels == 1 || m_channel == chLeft) {
        s = p[0];
      } else if (m_channel == chRight) {
        s = p[1];
      } else {
        s = (p[0] + p[1]) / 2;
      }
      if (s > 254 && OnPcmOverflow) OnPcmOverflow(this);
      // Unsigned 8-bit samples are centred by subtracting 128, and dividing by 128 lifts them to
      // the 16-bit range: 255 under weight 32767 gives 127 × 32767 / 128 = 32511.
      m_work[static_cast<size_t>(i)] =
          static_cast<float>(static_cast<int64_t>(s - 128) * m_windowTable[static_cast<size_t>(i)] / 128);
    }
  }

  // The transform works in place, and the loop below reads bin k as the pair at 2k and 2k + 1.
  m_fft->Transform(m_work.data(), fdForward);
  const float half = static_cast<float>(n / 2);
  for (int32_t i = 0; i < n; ++i)
    m_spectrum[static_cast<size_t>(i)] =
        static_cast<int16_t>(static_cast<int32_t>(std::trunc(m_work[static_cast<size_t>(i)] / half)));

  // The ring advances before the row is chosen, so this piece writes the row at the new position.
  // Rows are always kMaxFFTLength / 2 wide, whatever the current length.
  m_ring.Advance(m_decayParams.RingLength);
  const size_t row = static_cast<size_t>(m_ring.Position) * (kMaxFFTLength / 2);
  for (int32_t k = 0; k < n / 2; ++k) {
    const int32_t re = m_spectrum[static_cast<size_t>(2 * k)];
    const int32_t im = m_spectrum[static_cast<size_t>(2 * k + 1)];
    // Two 16-bit squares can reach 2^31; such a sum counts as 0.
    const int64_t x64 = static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im;
    const int32_t x = x64 > INT32_MAX ? 0 : static_cast<int32_t>(x64);
    // AmplitudeScale (Gains index 0) multiplies the magnitude before decay.
    int32_t v = static_cast<int32_t>(std::sqrt(static_cast<double>(x)) * m_ampFactor);
    const size_t bin = static_cast<size_t>(k);
    // DecayValue gets this bin's smoothed value, its slot in the current ring row and its running
    // ring sum. Only the first n/2 bins are updated.
    v = DecayValue(m_decayMode, m_decayParams, m_ring, v, m_smoothed[bin], m_ringRows[row + bin], m_ringSums[bin]);
    m_bins[bin] = v;
  }
  PaintNow([this](TMMDrawSurface&) { Repaint(); });
}

void TMMLight::ResetDisplay() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::ResetDisplay");
  // Besides clearing buffers, ResetAnalysis sets every last brightness to -1, so this repaint
  // rewrites all three colours.
  ResetAnalysis();
  PaintNow([this](TMMDrawSurface&) { Repaint(); });
}

// --- analysis ------------------------------------------------------------------

void TMMLight::RebuildWindow() {
  // Only the first m_fftLength weights are rebuilt, which are the ones ProcessData reads.
  for (int32_t i = 0; i < m_fftLength; ++i)
    m_windowTable[static_cast<size_t>(i)] = FFTWindowValue(m_window, i, m_fftLength);
}

void TMMLight::ComputeBands() {
  const int32_t n = m_fftLength;
  // The edges are geometric means, about 335 and 1146 Hz, and a bin is edge / rate × n. At 11025
  // Hz and 128 points the bands start at bins 0, 4 and 13 and end at 4, 13 and 63.
  const float edges[3] = {0.0f, std::sqrt(150.0f * 750.0f), std::sqrt(750.0f * 1750.0f)};
  for (size_t j = 0; j < 3; ++j)
    m_first[j] = std::clamp(RoundEven(static_cast<double>(edges[j]) / m_sampleRate * n), 0, n / 2);
  m_end[0] = m_first[1];
  m_end[1] = m_first[2];
  m_end[2] = n / 2 - 1;
  for (size_t j = 0; j < 3; ++j)
    if (m_end[j] <= m_first[j] + 1) m_end[j] = 0;
  // A band that starts on the same bin as the one below is dropped with first = -1. For example,
  // at 8 points and 100000 Hz every first rounds to 0, so only bass remains, reading bin 0.
  for (size_t j = 2; j >= 1; --j) {
    if (m_first[j] == m_first[j - 1]) {
      m_first[j] = -1;
      m_end[j] = 0;
    }
  }
}

void TMMLight::ResetAnalysis() {
  std::fill(m_spectrum.begin(), m_spectrum.end(), 0);
  std::fill(m_bins.begin(), m_bins.end(), 0);
  std::fill(m_smoothed.begin(), m_smoothed.end(), 0.0f);
  std::fill(m_ringRows.begin(), m_ringRows.end(), 0);
  std::fill(m_ringSums.begin(), m_ringSums.end(), 0);
  m_ring = TMMDecayRing{};
  // -1 never equals a clamped brightness, so the next Repaint writes all three lights.
  m_lastBrightness.fill(-1);
  m_bandValue.fill(0);
}

// Callers pass only bands with first ≥ 0. The range is first to end - 1, with the first bin's
// value as the starting value.
int32_t TMMLight::BandValue(int32_t j) const {
  const int32_t first = m_first[static_cast<size_t>(j)], end = m_end[static_cast<size_t>(j)];
  const int32_t a = m_bins[static_cast<size_t>(first)];
  if (end <= 0) return a;
  switch (m_peakMode) {
    case pmPeak: {
      int32_t v = a;
      for (int32_t k = first; k < end; ++k) v = std::max(v, m_bins[static_cast<size_t>(k)]);
      return v;
    }
    case pmAverage: {
      // For example, with first 4 and end 13, the loop adds 9 bins to the start and the divisor is
      // 10.
      int64_t sum = a;
      for (int32_t k = first; k < end; ++k) sum += m_bins[static_cast<size_t>(k)];
      return static_cast<int32_t>(sum / (1 + end - first));
    }
    case pmRMS: {
      // For example, bins of 10 over first 4 and end 6 give x = 10 + 2 × 10 × 10.1 = 212, then
      // sqrt(212 / 2) ≈ 10.3, so 10.
      float x = static_cast<float>(a);
      for (int32_t k = first; k < end; ++k) {
        const double c = m_bins[static_cast<size_t>(k)];
        x = static_cast<float>(x + c * (c + 0.1));
      }
      return static_cast<int32_t>(std::sqrt(x / static_cast<float>(std::max(end - first, 1))));
    }
  }
  // A peak mode outside the switch returns the first bin.
  return a;
}

// --- painting ------------------------------------------------------------------

void TMMLight::Repaint() {
  // Band values in order of the bands that exist; a dropped band leaves the
  // last slot at its value after the last reset.
  size_t slot = 0;
  for (int32_t j = 0; j < 3; ++j)
    if (m_first[static_cast<size_t>(j)] >= 0) m_bandValue[slot++] = BandValue(j);
  // Middle and treble get 2× and 4× their gains. Default gains of 0.05 with band values of 1000
  // give 50, 100 and 200, and anything above 255 is clamped.
  const int32_t bright[3] = {
      std::clamp(static_cast<int32_t>(static_cast<float>(m_bandValue[0]) * m_bandGain[0]), 0, 255),
      std::clamp(static_cast<int32_t>(m_bandGain[1] * 2.0f * static_cast<float>(m_bandValue[1])), 0, 255),
      std::clamp(static_cast<int32_t>(m_bandGain[2] * 4.0f * static_cast<float>(m_bandValue[2])), 0, 255)};
  TMMDIBCanvas& dib = DIBCanvas();
  const int32_t zones = m_zoneCount;
  dib.BeginAnimate();
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t b = bright[i];
    // An unchanged brightness is skipped, so a steady light costs no palette write.
    if (b == m_lastBrightness[static_cast<size_t>(i)]) continue;
    m_lastBrightness[static_cast<size_t>(i)] = b;
    if (m_kind == lkCircle) {
      dib.SetAnimatedColor(i, LightColor(i, b));
      continue;
    }
    for (int32_t z = 0; z < zones; ++z) {
      int32_t f = 0;
      // z = 0 is the outermost circle drawn by BuildPicture, and d counts zones out from the
      // centre, capped at zones × SphereHorz. With 60 zones and both factors 1, z = 0 gives d =
      // 59, under = 119, g = 10 and h = 42, so the rim gets 42/255 of the centre brightness. A
      // zero factor leaves every zone black.
      if (m_sphereHorz != 0.0f && m_sphereVert != 0.0f) {
        int32_t d = zones - z - 1;
        d = std::min(d, static_cast<int32_t>(static_cast<float>(zones) * m_sphereHorz));
        const float q = static_cast<float>(d) / m_sphereHorz;
        const float under = std::max(0.0f, static_cast<float>(zones * zones) - q * q);
        const int32_t g = static_cast<int32_t>(m_sphereVert * std::sqrt(under));
        const int32_t h = static_cast<int32_t>(static_cast<float>(g) / (static_cast<float>(zones) * m_sphereVert) * 255.0f);
        f = static_cast<int32_t>(static_cast<float>(b) / 255.0f * static_cast<float>(h));
      }
      // The index i × zones + z matches the animated-entry layout that BuildPicture draws.
      dib.SetAnimatedColor(i * zones + z, LightColor(i, f));
    }
  }
  dib.EndAnimate();
  dib.CopyToDC(Surface(), m_client.Left, m_client.Top, m_dibWidth, m_dibHeight, 0, 0);
}

void TMMLight::Paint() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::Paint");
  if (!CanPaint()) return;
  PaintFrameAndBevel();
  Repaint();
}

void TMMLight::LayoutChanged() {
  // A wider bevel can leave the light below its least size: grow it first
  // (which lays out again).
  const int32_t least = 2 * Bevel().BevelExtent() + 5;
  if (Width() < least || Height() < least) {
    SetBounds(Left(), Top(), Width(), Height());
    return;
  }
  m_client = ClientArea();
  // The canvas stays at least 4 × 4 even when the client area is empty.
  m_dibWidth = std::max(m_client.Width(), 4);
  m_dibHeight = std::max(m_client.Height(), 4);
  DIBCanvas().SetSize(m_dibWidth, m_dibHeight);
  BuildPicture();
}

void TMMLight::Loaded() {
  // BuildPicture returns early while Loading() is true, so bands and picture are rebuilt here.
  TMMDIBGraphicControl::Loaded();
  ComputeBands();
  BuildPicture();
}

void TMMLight::BuildPicture() {
  if (!m_built || Loading()) return;
  TMMDIBCanvas& dib = DIBCanvas();
  // A sphere needs one animated entry per zone per light, at most 3 × kMaxZoneCount.
  dib.SetAnimatedColorCount(m_kind == lkSphere ? m_zoneCount * 3 : 3);
  // These are cleared first so that a layout too small for r ≥ 1 leaves empty squares and radius
  // 0.
  m_squares.fill(TMMRect{});
  m_radius = 0;
  {
    TMMDrawScope draw(dib);
    dib.SetDrawColor(Color());
    dib.Clear();
    // This also sets last brightness to -1, so the next Repaint fills every new animated entry.
    ResetAnalysis();

    int32_t w = m_dibWidth, h = m_dibHeight;
    // t is the gap on each side of a light, half of TriangleDist.
    const int32_t t = m_triangleDist / 2;
    int32_t r;
    std::array<int32_t, 3> cx{}, cy{};  // square top-left corners, relative to the frame
    if (m_arrange == laLine) {
      // The frame is trimmed to 3:1 along the longer side. A 180 × 80 canvas with TriangleDist 10
      // gives a 180 × 60 frame, r = 60 / 2 - 5 = 25, and squares of side 50 at 5, 65 and 125.
      const bool column = w < h;
      int32_t longSide;
      if (column) {
        if (w < h / 3) h = 3 * w; else w = h / 3;
        longSide = h;
      } else {
        if (h < w / 3) w = 3 * h; else h = w / 3;
        longSide = w;
      }
      r = (longSide / 3) / 2 - t;
      for (int32_t i = 0; i < 3; ++i) {
        const int32_t along = 2 * i * r + (2 * i + 1) * t;
        cx[static_cast<size_t>(i)] = column ? t : along;
        cy[static_cast<size_t>(i)] = column ? along : t;
      }
    } else {
      const int32_t l = std::min(w, h);
      // Two lights sit on top with one centred below. An 80 × 80 canvas with t = 5 gives r = 15, a
      // = 20, an 80 × 74 frame, and centres (20,20), (40,54) and (60,20).
      r = (l - 4 * t) / 4;
      const int32_t a = t + r;
      w = 4 * a;
      h = static_cast<int32_t>(a * (2.0 + std::sqrt(3.0)));
      const int32_t centers[3][2] = {{w / 2 - r - t, r + t}, {w / 2, h - t - r}, {w / 2 + r + t, r + t}};
      for (size_t i = 0; i < 3; ++i) {
        cx[i] = centers[i][0] - r;
        cy[i] = centers[i][1] - r;
      }
    }
    if (r >= 1) {
      m_radius = r;
      // The frame is centred in the canvas: the 180 × 60 frame in 180 × 80 gets top = 10.
      const int32_t left = (m_dibWidth - w) / 2, top = (m_dibHeight - h) / 2;
      const int32_t side = 2 * r;
      for (int32_t i = 0; i < 3; ++i) {
        const int32_t x = left + cx[static_cast<size_t>(i)], y = top + cy[static_cast<size_t>(i)];
        m_squares[static_cast<size_t>(i)] = TMMRect{x, y, x + side, y + side};
        if (m_kind == lkCircle) {
          dib.SetDrawIndex(static_cast<uint32_t>(dib.AnimatedIndex(i)));
          dib.FillEllipse(x + r, y + r, r, r);
          continue;
        }
        // Zones are filled as shrinking concentric circles, each covering the middle of the one
        // before. dx truncates, so with side 50 and 60 zones, zones 0 to 2 all get radius 25 and
        // only zone 2 stays visible.
        for (int32_t z = 0; z < m_zoneCount; ++z) {
          const int32_t dx = static_cast<int32_t>(static_cast<float>(side) / static_cast<float>(m_zoneCount) / 2.0f *
                                                  static_cast<float>(z));
          const int32_t dy = dx;  // the square's height is its side
          dib.SetDrawIndex(static_cast<uint32_t>(dib.AnimatedIndex(i * m_zoneCount + z)));
          dib.FillEllipse(x + side / 2, y + side / 2, (side - 2 * dx) / 2, (side - 2 * dy) / 2);
        }
      }
    }
  }
  // The picture lives in the canvas, and this only asks for a paint that copies it out.
  Invalidate();
}

// --- properties ----------------------------------------------------------------

void TMMLight::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetBounds");
  // For example, a bevel extent of 3 gives a least side of 11.
  const int32_t least = 2 * Bevel().BevelExtent() + 5;
  TMMDIBGraphicControl::SetBounds(left, top, std::max(width, least), std::max(height, least));
}

void TMMLight::SetEnabled(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetEnabled");
  // The picture is rebuilt, and analysis reset, only when the value changes.
  RebuildWith(m_enabled, value);
}

void TMMLight::SetSampleRate(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetSampleRate");
  // An unchanged rate after clamping returns without resetting analysis.
  value = std::clamp(value, 8000, 100000);
  if (value == m_sampleRate) return;
  m_sampleRate = value;
  ComputeBands();
  BuildPicture();
}

void TMMLight::SetFFTLength(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetFFTLength");
  value = std::clamp(value, 8, kMaxFFTLength);
  int32_t m = 0;
  // This rounds down to a power of two: 1000 gives m = 9 and 512 points, and the clamp keeps m
  // between 3 and 12.
  while (value > 1) {
    value /= 2;
    ++m;
  }
  if ((int32_t{1} << m) == m_fftLength) return;
  std::unique_ptr<TMMFFT> fft = TMMFFT::Create(m);
  // A null transform throws before m_fft or m_fftLength changes.
  if (!fft) throw std::bad_alloc();
  m_fft = std::move(fft);
  m_fftLength = int32_t{1} << m;
  RebuildWindow();
  ComputeBands();
  BuildPicture();
}

void TMMLight::SetWindow(TMMFFTWindow window) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetWindow");
  if (window == m_window) return;
  m_window = window;
  // Analysis state is kept, and the new window applies from the next piece.
  RebuildWindow();
}

void TMMLight::SetDecayMode(TMMDecayMode mode) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetDecayMode");
  if (mode == m_decayMode) return;
  m_decayMode = mode;
  // Smoothing and ring state from one mode are cleared before another mode uses them.
  ResetAnalysis();
}

void TMMLight::SetDecay(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetDecay");
  value = std::clamp(value, 1, 16);
  if (value == m_decay) return;
  m_decay = value;
  m_decayParams = DecayParamsFor(value);
  // Only uniform mode clears analysis when the decay changes.
  if (m_decayMode == dmUniform) ResetAnalysis();
}

int32_t TMMLight::Gains(int32_t index) const {
  // This is the inverse of SetGains' scaling: the defaults 1.0 and 0.05 both read back as 100.
  if (index == 0) return RoundEven(m_ampFactor / 0.01);
  return RoundEven(m_bandGain[static_cast<size_t>(index - 1)] / 0.0005);
}

void TMMLight::SetGains(int32_t index, int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetGains");
  // An index outside 0 to 3 is ignored. The 0 to 1000 range maps to amplitude 0 to 10 and band
  // gains 0 to 0.5.
  if (index < 0 || index > 3) return;
  value = std::clamp(value, 0, 1000);
  if (index == 0) {
    m_ampFactor = static_cast<float>(value * 0.01);
  } else {
    m_bandGain[static_cast<size_t>(index - 1)] = static_cast<float>(value * 0.0005);
  }
  ResetAnalysis();
}

void TMMLight::SetPeakMode(TMMLightPeakMode mode) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetPeakMode");
  if (mode == m_peakMode) return;
  m_peakMode = mode;
  // Band values are recomputed from m_bins at the next paint, so no reset is needed.
  Invalidate();
}

void TMMLight::SetKind(TMMLightKind kind) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetKind");
  RebuildWith(m_kind, kind);
}

void TMMLight::SetArrange(TMMLightArrange arrange) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetArrange");
  RebuildWith(m_arrange, arrange);
}

void TMMLight::SetTriangleDist(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetTriangleDist");
  value = std::max(value, 2);
  RebuildWith(m_triangleDist, value);
}

void TMMLight::SetSphereHorz(float value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetSphereHorz");
  // 0 is allowed and makes every sphere zone black in Repaint.
  value = std::max(value, 0.0f);
  RebuildWith(m_sphereHorz, value);
}

void TMMLight::SetSphereVert(float value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetSphereVert");
  value = std::max(value, 0.0f);
  RebuildWith(m_sphereVert, value);
}

void TMMLight::SetZoneCount(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMLight::SetZoneCount");
  // The clamp bounds the animated entries at 3 × kMaxZoneCount.
  value = std::clamp(value, 1, kMaxZoneCount);
  RebuildWith(m_zoneCount, value);
}
