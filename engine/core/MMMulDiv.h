#pragma once
// Multiply-divide helpers with defined rounding. 64-bit intermediates; a zero
// divisor yields 0 instead of trapping (callers refuse such inputs first).
#include <cstdint>

// a*b/c, halves rounded away from zero (7/2 -> 4, -7/2 -> -4).
int32_t MulDivRound(int32_t a, int32_t b, int32_t c);
// a*b/c in extended precision, truncated toward zero; a quotient beyond the
// 64-bit range saturates.
int64_t MulDiv64(int64_t value, int64_t mul, int64_t div);
// a*b/c, truncated toward zero.
int32_t MulDivTrunc(int32_t a, int32_t b, int32_t c);
// (a*b + c/2)/c, unsigned.
uint32_t MulDivRoundU(uint32_t a, uint32_t b, uint32_t c);
