/*
 * Turns pieces of 8- or 16-bit PCM into a segmented bar. ProcessData takes each piece's largest
 * absolute sample and averages it over ten pieces. ShowLevel applies decay, gain and the dB or
 * linear scale to get a lit-segment count and the peak hold. DrawFrame composes the picture from
 * two cached bar images. LayoutChanged derives the segment count, margin and zone limits that
 * SegmentRect, Zone and the caches read, and the geometry and colour setters rerun it or
 * RebuildUnlit. PeakTick, on the tick thread, shares only the atomic peak, countdown and redraw
 * flag with the main thread.
 */
#include "display/MMLevel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/MMMessages.h"
#include "engine/core/MMWaveFormat.h"
#include "platform/ThreadRole.h"

namespace {

// 16-bit full scale; 8-bit samples are multiplied by 256 into the same range.
constexpr int32_t kFullScale = 32767;

// Rounds to nearest, halves to even (the default rounding mode).
int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// The meter's response correction of a peak.
int32_t CorrectPeak(int32_t d) {
  // Small peaks pass unchanged. Above 32 a quadratic is applied, and its offset steps up at 230.
  // For d = 100: 124.245 - 0.0758 + 70.712 = 194.88, truncated to 194.
  if (d <= 32) return d;
  const long double x = d;
  const long double base = -7.57611e-6L * x * x + 1.24245L * x;
  return static_cast<int32_t>(base + (d < 230 ? 70.712L : 181.712L));
}

}  // namespace

TMMCustomLevel::TMMCustomLevel(TMMComponent* owner, const char* className)
    : TMMDIBGraphicControl(owner, className), m_cache(className), m_litCache(className) {
  // A new meter is 200 by 17 pixels.
  SetBounds(0, 0, 200, 17);
  // The peak hold needs ticks only while a peak shows: a meter at rest
  // leaves the tick service asleep.
  m_tickClient = AddTickClient(
      kTickServiceInterval, [this] { PeakTick(); }, [this] { return m_peak.load() > 0; });
}

TMMCustomLevel::~TMMCustomLevel() {
  MarkDestroying();
  // After this returns the tick never runs again, so nothing touches the
  // meter from the timer thread while it is taken apart.
  RemoveTickClient(m_tickClient);
  LeaveOwner();
}

TMMLevel::~TMMLevel() {
  MarkDestroying();
  LeaveOwner();
}

// --- display contract ----------------------------------------------------------

int32_t TMMCustomLevel::BytesPerUpdate() { return (m_bitLength + 1) * (m_mode + 1) * m_samples; }

void TMMCustomLevel::SetWaveFormat(const WAVEFORMATEX* format) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetWaveFormat");
  if (!IsProcessablePCM(format)) throw EMMLevelError(EngineMessage(msgInvalidWaveFormat));
  // 8-bit gives 0 and 16-bit gives 1, the byte count minus one that BytesPerUpdate multiplies
  // back. For 16-bit stereo and 50 samples, a piece is 2 x 2 x 50 = 200 bytes.
  m_bitLength = static_cast<TMMBits>(format->wBitsPerSample / 8 - 1);
  m_mode = format->nChannels - 1;
}

void TMMCustomLevel::ProcessData(const void* data) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::ProcessData");
  // A skipped piece leaves the averaging window and the decay state untouched.
  if (!m_enabled || !Visible() || data == nullptr) return;
  const int32_t oL = m_dcOffset[0], oR = m_dcOffset[1];
  // The sample stride is the channel count, but only the first two channels of a frame are read.
  const int32_t channels = m_mode + 1;
  int32_t d = 0;
  if (m_bitLength == b16Bit) {
    const int16_t* s = static_cast<const int16_t*>(data);
    for (int32_t i = 0; i < m_samples; ++i, s += channels) {
      int32_t v;
      // Mono always uses the left offset, whatever m_channel says.
      if (channels == 1) {
        v = s[0] + oL;
      } else if (m_channel == chLeft) {
        v = s[0] + oL;
      } else if (m_channel == chRight) {
        v = s[1] + oR;
      } else {
        // Both channels are averaged after their offsets, and the integer division truncates
        // toward zero.
        v = (s[0] + oL + s[1] + oR) / 2;
      }
      d = std::max(d, std::abs(v));
    }
  } else {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < m_samples; ++i, b += channels) {
      int32_t v;
      if (channels == 1) {
        // Unsigned 8-bit is centred on 128. Byte 0 maps to -32768 and byte 255 to 32512.
        v = (b[0] + oL - 128) * 256;
      } else if (m_channel == chLeft) {
        v = (b[0] + oL - 128) * 256;
      } else if (m_channel == chRight) {
        v = (b[1] + oR - 128) * 256;
      } else {
        v = ((b[0] + oL + b[1] + oR) / 2 - 128) * 256;
      }
      d = std::max(d, std::abs(v));
    }
  }
  // The peak is the uncorrected d. Its absolute value can reach 32768 for a most negative sample,
  // and that also counts as overflow.
  if (d >= kFullScale && OnPcmOverflow) OnPcmOverflow(this);
  const int32_t c = CorrectPeak(d);

  int32_t shown;
  // During the first ten pieces the raw peak is stored at m_fill, and the shown value averages
  // only the entries before it. So the first piece shows m_lastAverage.
  if (m_fill < 10) {
    m_window[static_cast<size_t>(m_fill)] = d;
    if (m_fill == 0) {
      shown = m_lastAverage;
    } else {
      int64_t sum = 0;
      for (int32_t i = 0; i < m_fill; ++i) sum += m_window[static_cast<size_t>(i)];
      shown = static_cast<int32_t>(sum / m_fill);
    }
    ++m_fill;
  } else {
    int64_t sum = c;
    // Entries 0..8 move to 1..9 and the old entry 9 drops out. The sum covers the nine kept
    // entries plus the new corrected peak, which goes to entry 0.
    for (size_t i = 9; i > 0; --i) {
      m_window[i] = m_window[i - 1];
      sum += m_window[i];
    }
    m_window[0] = c;
    shown = static_cast<int32_t>(sum / 10);
  }
  m_lastAverage = shown;
  ShowLevel(shown);
}

void TMMCustomLevel::ResetDisplay() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::ResetDisplay");
  // The averaging window and m_fill are left as they are; only the peak, the shown level and the
  // decay state start over.
  m_peak.store(0, std::memory_order_relaxed);
  m_countdown.store(0, std::memory_order_relaxed);
  m_displayed = 0;
  m_lastAverage = 0;
  ResetDecay();
  PaintNow([this](TMMDrawSurface&) { DrawFrame(); });
}

// --- level to segments ---------------------------------------------------------

void TMMCustomLevel::ShowLevel(int32_t v) {
  v = std::abs(v);
  // A silent piece on an empty bar with no pending peak move returns before decay and drawing.
  if (v == 0 && m_displayed == 0 && !m_peakRedraw.load(std::memory_order_relaxed)) return;
  if (m_decayMode != dmNone) {
    // The ring is advanced first, so slot is the oldest entry, which the uniform sum drops. With
    // ring length 1 the position stays 0 and uniform decay returns v unchanged.
    m_ring.Advance(m_decayParams.RingLength);
    v = DecayValue(m_decayMode, m_decayParams, m_ring, v, m_smoothed,
                   m_ringValues[static_cast<size_t>(m_ring.Position)], m_ringSum);
  }
  const int32_t N = m_segments;
  const int32_t S = m_sensitivy;
  // Gain 0 keeps v, Gain 8 doubles it, and Gain -8 gives 0.
  const int64_t g = static_cast<int64_t>(v) * m_gainNumerator / 8;
  int32_t n;
  if (m_logAmp) {
    // The 1e-6 floor keeps log10 finite, so silence maps to -120 dB and then to 0 segments. With S
    // = -35 and N = 50: full scale is 0 dB, giving 50 segments, and -17.5 dB gives 25.
    const float dB = static_cast<float>(20.0 * std::log10(std::max(1e-6, static_cast<double>(g) / kFullScale)));
    n = std::max(0, RoundEven((static_cast<double>(dB) - S) * N / (-S)));
  } else {
    // -S / 20 is integer division, so t is full scale divided by a whole power of ten. For S =
    // -35, 35 / 20 = 1 and t = 3276.7. Segments then run linearly from t (0) to full scale (N).
    const float t = static_cast<float>(kFullScale / std::pow(10.0, -S / 20.0));
    n = std::max(0, RoundEven((static_cast<double>(g) - t) * N / (kFullScale - t)));
  }
  // The symmetric bar counts half the segments.
  if (m_direction == dirSymetric) n /= 2;
  if (n > N) {
    if (OnGainOverflow) OnGainOverflow(this);
    n = N;
  }
  const int32_t peak = m_peak.load(std::memory_order_relaxed);
  // A level that reaches the held peak re-arms it for 2 x PeakDelay + 1 ticks. With the default of
  // 20 that is 41 ticks of 25 ms, about one second before it starts to fall.
  if (n >= peak && n > 0 && m_numPeaks > 0) {
    m_countdown.store(m_peakDelay * 2 + 1, std::memory_order_relaxed);
    // Stored before the wake reads whether the tick client rests (the tick
    // stores that before it reads the peak), so one of them sees the other.
    m_peak.store(n);
    WakeTickClient(m_tickClient);
    // A peak met again restarts its hold; the picture only changes when the
    // peak moved, so a steady level draws nothing.
    if (n != peak) m_peakRedraw.store(true, std::memory_order_relaxed);
  }
  // Nothing is drawn unless the lit count changed or a peak move is pending.
  if (n == m_displayed && !m_peakRedraw.load(std::memory_order_relaxed)) return;
  m_peakRedraw.store(false, std::memory_order_relaxed);
  m_displayed = n;
  // SetValue also reaches this point, so the enabled check is repeated here.
  if (m_enabled) PaintNow([this](TMMDrawSurface&) { DrawFrame(); });
}

void TMMCustomLevel::SetValue(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetValue");
  // The percentage goes through gain, decay and peak hold like a piece. For 50%, 16383.5 rounds
  // half-to-even to 16384.
  value = std::clamp(value, 0, 100);
  ShowLevel(RoundEven(value * static_cast<double>(kFullScale) / 100.0));
}

int32_t TMMCustomLevel::Value() const {
  if (m_displayed == 0) return 0;
  const int32_t N = m_segments;
  // The linear readback ignores gain. For 25 of 50 segments it gives 50.
  if (!m_logAmp) return RoundEven(m_displayed * 100.0 / N);
  const double S = m_sensitivy;
  // This inverts the dB mapping and divides out the gain. For 25 of 50 segments with S = -35 and
  // Gain 0: 100 x 10^(-0.875) = 13.3, which gives 13.
  return RoundEven(100.0 * 8.0 / m_gainNumerator * std::pow(10.0, (S - S * m_displayed / N) / 20.0));
}

// Runs on the tick thread, so it only updates atomics; the next ShowLevel sees the redraw flag and
// paints.
void TMMCustomLevel::PeakTick() {
  const int32_t peak = m_peak.load(std::memory_order_relaxed);
  if (peak <= 0) return;
  const int32_t countdown = m_countdown.load(std::memory_order_relaxed) - 1;
  m_countdown.store(countdown, std::memory_order_relaxed);
  // When the countdown ends, the peak drops one segment and waits PeakSpeed ticks before the next
  // step. With speed 0 it vanishes at once.
  if (countdown > 0) return;
  const int32_t speed = m_peakSpeed.load(std::memory_order_relaxed);
  if (speed > 0) {
    m_peak.store(peak - 1, std::memory_order_relaxed);
    m_countdown.store(speed, std::memory_order_relaxed);
  } else {
    m_peak.store(0, std::memory_order_relaxed);
    m_countdown.store(0, std::memory_order_relaxed);
  }
  m_peakRedraw.store(true, std::memory_order_relaxed);
}

void TMMCustomLevel::ResetDecay() {
  m_ring = TMMDecayRing{};
  m_ringValues.fill(0);
  m_ringSum = 0;
  m_smoothed = 0.0f;
}

// --- layout and drawing --------------------------------------------------------

void TMMCustomLevel::LayoutChanged() {
  // The canvas and both caches stay at least 1 by 1, so layout holds even for an empty client
  // area.
  m_client = ClientArea();
  m_dibWidth = std::max(m_client.Width(), 1);
  m_dibHeight = std::max(m_client.Height(), 1);
  DIBCanvas().SetSize(m_dibWidth, m_dibHeight);
  m_cache.SetSize(m_dibWidth, m_dibHeight);
  m_litCache.SetSize(m_dibWidth, m_dibHeight);
  m_spotWidth = std::max(m_spotWidth, 1);
  const int32_t length = m_kind == lkHorizontal ? m_dibWidth : m_dibHeight;
  const int32_t step = m_spotWidth + m_spotSpace;
  // Each segment takes width plus gap, except the last, which has no gap. For a length of 200 with
  // width 3 and gap 2: 202 / 5 = 40 segments spanning 198 pixels, which leaves a margin of 1.
  m_segments = std::max((length + m_spotSpace) / step, 1);
  m_margin = (length - (m_segments * step - m_spotSpace)) / 2;
  // The zone limits are in segments. With the defaults 50 and 85 and 100 segments, Zone gives 0 up
  // to 50, 1 up to 85 and 2 beyond.
  m_p1 = m_points[0] * m_segments / 100;
  m_p2 = m_points[1] * m_segments / 100;
  RebuildUnlit();
  // Lit and peak counts from the old segment count would point past or into the wrong segments, so
  // they start over.
  m_peak.store(0, std::memory_order_relaxed);
  m_displayed = 0;
  Invalidate();
}

void TMMCustomLevel::Loaded() {
  TMMDIBGraphicControl::Loaded();
  RebuildUnlit();
  Invalidate();
}

// Segments are numbered from 1. Horizontal bars count from the left, or from the right when
// reversed or symmetric. Vertical bars count from the bottom, or from the top when reversed or
// symmetric.
TMMRect TMMCustomLevel::SegmentRect(int32_t i) const {
  const int32_t step = m_spotWidth + m_spotSpace;
  const int32_t along = (i - 1) * step;
  const bool fromEnd = m_direction != dirNormal;
  if (m_kind == lkHorizontal) {
    if (!fromEnd) return TMMRect{m_margin + along, 0, m_margin + along + m_spotWidth, m_dibHeight};
    const int32_t right = m_dibWidth - m_margin - along;
    return TMMRect{right - m_spotWidth, 0, right, m_dibHeight};
  }
  if (fromEnd) return TMMRect{0, m_margin + along, m_dibWidth, m_margin + along + m_spotWidth};
  const int32_t bottom = m_dibHeight - m_margin - along;
  return TMMRect{0, bottom - m_spotWidth, m_dibWidth, bottom};
}

// Draws count segments from segment from on, each in the colour of its own
// zone (colorOf 0) or all in the zone colour of segment colorOf; next is left
// at the segment behind the last one drawn.
void TMMCustomLevel::DrawSegments(TMMDIBCanvas& canvas, int32_t from, int32_t count, bool lit, bool dotted,
                                  int32_t& next, int32_t colorOf) {
  // Colour entries 0..2 are lit and 3..5 are unlit, one per zone. The draw colour is set only when
  // the zone changes.
  const int32_t base = lit ? 0 : 3;
  int32_t zone = -1;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = from + k;
    const int32_t z = Zone(colorOf > 0 ? colorOf : i);
    if (z != zone) {
      zone = z;
      canvas.SetDrawColor(m_colors[static_cast<size_t>(base + z)]);
    }
    canvas.FillRectDotted(dotted, SegmentRect(i));
  }
  next = from + count;
}

// Both bar images: unlit, and every segment lit. A frame copies the unlit
// image and then the lit run from the lit one, which gives the same pixels
// as filling each lit segment, with two block copies instead of a fill per
// segment and row.
void TMMCustomLevel::RebuildUnlit() {
  // No cache is kept while loading or while OnDrawBar draws the bar itself. DrawBarChanged
  // rebuilds it once the handler is cleared.
  if (Loading() || OnDrawBar) return;
  int32_t next = 0;
  {
    TMMDrawScope draw(m_cache);
    m_cache.SetDrawColor(Color());
    m_cache.Clear();
    DrawSegments(m_cache, 1, m_segments, false, m_inactiveDoted, next, 0);
  }
  TMMDrawScope draw(m_litCache);
  m_litCache.SetDrawColor(Color());
  m_litCache.Clear();
  DrawSegments(m_litCache, 1, m_segments, true, m_activeDoted, next, 0);
}

void TMMCustomLevel::DrawFrame() {
  if (OnPaint) OnPaint(this);
  TMMDIBCanvas& dib = DIBCanvas();
  m_cache.EnsureBitmap();
  m_litCache.EnsureBitmap();
  TMMDrawScope draw(dib);
  const int32_t peak = m_peak.load(std::memory_order_relaxed);
  if (OnDrawBar) {
    OnDrawBar(this, dib, peak, m_displayed, TMMRect{0, 0, m_dibWidth, m_dibHeight});
  } else {
    // The frame starts from the unlit image, so segments above the level from the last frame are
    // cleared.
    dib.CopyRect(0, 0, m_dibHeight, m_dibWidth, 0, 0, m_cache);
    if (m_enabled) {
      int32_t n = m_displayed;
      int32_t next = 1;
      // Symmetric mode draws a five-segment spot from n - 2 to n + 2, all in the zone colour of n.
      if (m_direction == dirSymetric) {
        n = std::clamp(n, 1, m_segments);
        DrawSegments(dib, n - 2, 5, true, m_activeDoted, next, n);
      } else if (n > 0) {
        // The lit run is the bounding box of segments 1 and n, so one copy from the lit image
        // serves every direction.
        const TMMRect a = SegmentRect(1), b = SegmentRect(n);
        const TMMRect run{std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
                          std::max(a.Bottom, b.Bottom)};
        dib.CopyRect(run.Left, run.Top, run.Height(), run.Width(), run.Left, run.Top, m_litCache);
        next = n + 1;
      }
      // With n lit, next is n + 1 and the markers land on segments peak, peak - 1 and so on, each
      // in its own zone colour. For n = 10, peak = 20 and two markers, segments 20 and 19 are
      // drawn.
      if (m_numPeaks > 0 && n < peak) {
        int32_t at = next + (peak - n - 1);
        for (int32_t j = 0; j < m_numPeaks; ++j, --at) {
          int32_t unused = 0;
          DrawSegments(dib, at, 1, true, m_activeDoted, unused, std::max(peak - j, 1));
        }
      }
    }
  }
  // The whole composed frame reaches the surface in one copy at the client area's origin.
  dib.CopyToDC(Surface(), m_client.Left, m_client.Top, m_dibWidth, m_dibHeight, 0, 0);
}

void TMMCustomLevel::Paint() {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::Paint");
  if (!CanPaint()) return;
  PaintFrameAndBevel();
  DrawFrame();
}

void TMMCustomLevel::DrawBarChanged() {
  RebuildUnlit();
  Invalidate();
}

// --- properties ----------------------------------------------------------------

void TMMCustomLevel::SuspendTicks() { SuspendTickClient(m_tickClient); }
void TMMCustomLevel::ResumeTicks() { ResumeTickClient(m_tickClient); }

// Disabling and having no peak markers each suspend the tick client under their own flag. A resume
// only undoes the suspend made for the same reason, so the calls stay paired.
void TMMCustomLevel::SetEnabled(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetEnabled");
  if (value == m_enabled) return;
  m_enabled = value;
  if (!value) {
    ResetDisplay();
    if (!m_suspendedDisabled) {
      m_suspendedDisabled = true;
      SuspendTicks();
    }
    Invalidate();
  } else {
    // Enabling lays out again, because the layout state was not kept current while the meter was
    // disabled.
    LayoutChanged();
    if (m_suspendedDisabled) {
      m_suspendedDisabled = false;
      ResumeTicks();
    }
    Invalidate();
  }
}

void TMMCustomLevel::SetKind(TMMLevelKind kind) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetKind");
  if (kind == m_kind) return;
  m_kind = kind;
  // If the control's long side lies across the new kind, width and height are swapped, and
  // SetBounds then lays out.
  const bool across = kind == lkHorizontal ? Height() > Width() : Width() > Height();
  if (across) {
    SetBounds(Left(), Top(), Height(), Width());  // lays out
  } else {
    LayoutChanged();
  }
}

void TMMCustomLevel::SetDirection(TMMLevelDirection direction) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetDirection");
  if (direction == m_direction) return;
  m_direction = direction;
  RebuildUnlit();
  Invalidate();
}

void TMMCustomLevel::SetSpotWidth(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetSpotWidth");
  const int32_t length = m_kind == lkHorizontal ? m_dibWidth : m_dibHeight;
  // The width is clamped to between 1 and a third of the bar's length.
  value = std::clamp(value, 1, std::max(length / 3, 1));
  if (value == m_spotWidth) return;
  m_spotWidth = value;
  LayoutChanged();
}

void TMMCustomLevel::SetSpotSpace(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetSpotSpace");
  value = std::clamp(value, 0, 10);
  if (value == m_spotSpace) return;
  m_spotSpace = value;
  LayoutChanged();
}

void TMMCustomLevel::SetColors(int32_t index, TColor color) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetColors");
  if (index < 0 || index > 5 || m_colors[static_cast<size_t>(index)] == color) return;
  m_colors[static_cast<size_t>(index)] = color;
  RebuildUnlit();
  Invalidate();
}

void TMMCustomLevel::SetInactiveDoted(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetInactiveDoted");
  if (value == m_inactiveDoted) return;
  m_inactiveDoted = value;
  RebuildUnlit();
  Invalidate();
}

void TMMCustomLevel::SetActiveDoted(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetActiveDoted");
  if (value == m_activeDoted) return;
  m_activeDoted = value;
  RebuildUnlit();
  Invalidate();
}

void TMMCustomLevel::SetPoints(int32_t index, int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetPoints");
  if (index < 0 || index > 1) return;
  value = std::clamp(value, 1, 100);
  if (value == m_points[static_cast<size_t>(index)]) return;
  m_points[static_cast<size_t>(index)] = value;
  LayoutChanged();
}

void TMMCustomLevel::SetGain(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetGain");
  // Out-of-range gains are ignored, not clamped.
  if (value < -8 || value > 32 || value == Gain()) return;
  m_gainNumerator = value + 8;
}

void TMMCustomLevel::SetSamples(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetSamples");
  // BytesPerUpdate reads this at every cycle, so the next piece the connector cuts uses the new
  // size.
  m_samples = std::max(value, 1);
}

void TMMCustomLevel::SetSensitivy(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetSensitivy");
  // The new scale applies from the next level shown; the lit count already on screen stays.
  value = std::clamp(value, -90, -9);
  if (value == m_sensitivy) return;
  m_sensitivy = value;
  Invalidate();
}

void TMMCustomLevel::SetLogAmp(bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetLogAmp");
  if (value == m_logAmp) return;
  m_logAmp = value;
  Invalidate();
}

void TMMCustomLevel::SetNumPeaks(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetNumPeaks");
  value = std::clamp(value, 0, 5);
  if (value == m_numPeaks) return;
  m_numPeaks = value;
  // A zero countdown makes a held peak start to fall on the next tick.
  m_countdown.store(0, std::memory_order_relaxed);
  if (value == 0 && !m_suspendedNoPeaks) {
    m_suspendedNoPeaks = true;
    SuspendTicks();
  } else if (value > 0 && m_suspendedNoPeaks) {
    m_suspendedNoPeaks = false;
    ResumeTicks();
  }
  Invalidate();
}

void TMMCustomLevel::SetPeakDelay(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetPeakDelay");
  value = std::clamp(value, 0, 50);
  if (value == m_peakDelay) return;
  m_peakDelay = value;
  // The held peak starts to fall on the next tick instead of serving out its old delay.
  m_countdown.store(0, std::memory_order_relaxed);
}

void TMMCustomLevel::SetPeakSpeed(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetPeakSpeed");
  value = std::clamp(value, 0, 50);
  if (value == PeakSpeed()) return;
  m_peakSpeed.store(value, std::memory_order_relaxed);
  m_countdown.store(0, std::memory_order_relaxed);
}

void TMMCustomLevel::SetDecayMode(TMMDecayMode mode) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetDecayMode");
  if (mode == m_decayMode) return;
  m_decayMode = mode;
  // Float state or ring sums from another mode would skew the first values, so they are cleared.
  ResetDecay();
}

void TMMCustomLevel::SetDecay(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetDecay");
  value = std::clamp(value, 1, 16);
  if (value == m_decay) return;
  m_decay = value;
  m_decayParams = DecayParamsFor(value);
  // A new ring length invalidates the ring sum. Step-up and exponential modes keep their float
  // state and switch to the new factor.
  if (m_decayMode == dmUniform) ResetDecay();
}

void TMMCustomLevel::SetDCOffset(int32_t index, int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMCustomLevel::SetDCOffset");
  // The offset is stored negated so ProcessData can add it to each sample; the comparison negates
  // the new value to match.
  if (index < 0 || index > 1 || -value == m_dcOffset[static_cast<size_t>(index)]) return;
  m_dcOffset[static_cast<size_t>(index)] = -value;
}
