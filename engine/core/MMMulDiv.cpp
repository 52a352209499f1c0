#include "engine/core/MMMulDiv.h"

int32_t MulDivRound(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return 0;
  const int64_t product = static_cast<int64_t>(a) * b;
  const int64_t q = product / c;
  const int64_t r = product % c;
  return static_cast<int32_t>(q + (2 * r) / c);
}

int64_t MulDiv64(int64_t value, int64_t mul, int64_t div) {
  if (div == 0) return 0;
  // x87 long double carries a 64-bit mantissa, enough for every product of a
  // 64-bit position and a 32-bit rate to keep its integer part exact.
  const long double r = static_cast<long double>(value) * static_cast<long double>(mul) /
                        static_cast<long double>(div);
  // A quotient beyond 64 bits saturates: converting it would be undefined (on
  // x86 it comes out as the most negative value), so a position asked far
  // past the end would land at the start once the caller clamps it.
  constexpr long double kTwoTo63 = 9223372036854775808.0L;
  if (r >= kTwoTo63) return INT64_MAX;
  if (r < -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(r);
}

int32_t MulDivTrunc(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(a) * b / c);
}

uint32_t MulDivRoundU(uint32_t a, uint32_t b, uint32_t c) {
  if (c == 0) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * b + c / 2) / c);
}
