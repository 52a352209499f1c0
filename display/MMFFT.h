#pragma once
// The light display's real FFT: N = 2^m single-precision values transformed
// in place, on kissfft's real transform.
//
// Packing: element 0 holds bin 0 (the sum of the inputs), element 1 is 0,
// then the real and imaginary parts of bins 1 .. N/2 - 1 in pairs; the bin
// N/2 value is not kept. The forward transform is not scaled; the inverse
// takes the same packing (bin N/2 taken as 0) and is scaled by 1/N.
//
// Threads: one object is used by one thread at a time; transforms allocate
// nothing.
#include <cstdint>
#include <memory>
#include <vector>

enum TMMFFTDirection { fdForward, fdInverse };

class TMMFFT {
 public:
  // None for m outside 1..30 (kissfft counts in int) or when memory runs out.
  static std::unique_ptr<TMMFFT> Create(int32_t m);
  ~TMMFFT();
  TMMFFT(const TMMFFT&) = delete;
  TMMFFT& operator=(const TMMFFT&) = delete;

  int32_t Order() const { return m_m; }
  int32_t Length() const { return m_n; }
  // data holds Length() values.
  void Transform(float* data, TMMFFTDirection direction);

 private:
  TMMFFT() = default;
  struct Impl;
  int32_t m_m = 0;
  int32_t m_n = 0;
  float m_scale = 1.0f;  // 1/N
  std::unique_ptr<Impl> m_impl;
};
