/*
 * Holds kissfft's forward and inverse real plans for one length N and converts between kissfft's
 * N/2 + 1 complex bins and the packed in-place layout that callers see. Create must succeed before
 * Transform is used, and the spectrum buffer is the only scratch space the transforms share.
 */
#include "display/MMFFT.h"

#include <kiss_fftr.h>

#include <new>

struct TMMFFT::Impl {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  std::vector<kiss_fft_cpx> spectrum;  // N/2 + 1 bins
  ~Impl() {
    if (forward) kiss_fftr_free(forward);
    if (inverse) kiss_fftr_free(inverse);
  }
};

std::unique_ptr<TMMFFT> TMMFFT::Create(int32_t m) {
  // 2^30 is the largest power of two that an int32_t shift and kissfft's int length can hold.
  if (m < 1 || m > 30) return nullptr;
  // The nothrow new yields null instead of throwing, so every failure ends in the same null
  // return.
  std::unique_ptr<TMMFFT> fft(new (std::nothrow) TMMFFT());
  if (!fft) return nullptr;
  fft->m_m = m;
  fft->m_n = int32_t{1} << m;
  fft->m_scale = 1.0f / static_cast<float>(fft->m_n);
  try {
    fft->m_impl = std::make_unique<Impl>();
    fft->m_impl->spectrum.resize(static_cast<size_t>(fft->m_n / 2 + 1));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  fft->m_impl->forward = kiss_fftr_alloc(fft->m_n, 0, nullptr, nullptr);
  fft->m_impl->inverse = kiss_fftr_alloc(fft->m_n, 1, nullptr, nullptr);
  // Returning null destroys fft, and Impl's destructor frees whichever plan was made.
  if (!fft->m_impl->forward || !fft->m_impl->inverse) return nullptr;
  return fft;
}

TMMFFT::~TMMFFT() = default;

void TMMFFT::Transform(float* data, TMMFFTDirection direction) {
  const int32_t half = m_n / 2;
  kiss_fft_cpx* bins = m_impl->spectrum.data();
  if (direction == fdForward) {
    kiss_fftr(m_impl->forward, data, bins);
    data[0] = bins[0].r;
    // A real input's bin 0 has no imaginary part, so element 1 is free and is set to 0.
    data[1] = 0.0f;
    for (int32_t k = 1; k < half; ++k) {
      data[2 * k] = bins[k].r;
      data[2 * k + 1] = bins[k].i;
    }
    return;
  }
  bins[0].r = data[0];
  bins[0].i = 0.0f;
  for (int32_t k = 1; k < half; ++k) {
    bins[k].r = data[2 * k];
    bins[k].i = data[2 * k + 1];
  }
  // Bin N/2 is not kept in the packing, so it is fed in as zero.
  bins[half].r = 0.0f;
  bins[half].i = 0.0f;
  kiss_fftri(m_impl->inverse, bins, data);
  // kissfft's inverse is unscaled, so multiplying by 1/N brings a forward then inverse pass back
  // to the inputs.
  for (int32_t i = 0; i < m_n; ++i) data[i] *= m_scale;
}
