#pragma once
// Engine utilities: the typed registry value store, the text form of play
// times, small integer helpers, zero-filled blocks, a delay that can keep the
// user interface alive, the microsecond clock, the platform classification
// and file queries.
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/core/MMMulDiv.h"
#include "platform/Registry.h"

using cuewell::platform::HKEY;
using cuewell::platform::HKEY_CLASSES_ROOT;
using cuewell::platform::HKEY_CURRENT_CONFIG;
using cuewell::platform::HKEY_CURRENT_USER;
using cuewell::platform::HKEY_DYN_DATA;
using cuewell::platform::HKEY_LOCAL_MACHINE;
using cuewell::platform::HKEY_PERFORMANCE_DATA;
using cuewell::platform::HKEY_USERS;

// ---------------------------------------------------------------------------
// Tagged value of the registry store.

enum TMMVarType {
  vtEmpty,
  vtNull,
  vtSmallint,  // 16-bit integer
  vtInteger,   // 32-bit integer
  vtByte,
  vtSingle,
  vtDouble,
  vtCurrency,  // fixed point, 4 decimals: a 64-bit integer scaled by 10000
  vtDate,      // days since 30 December 1899
  vtString,    // UTF-8 text
  vtBoolean,
  vtInt64,     // kept as a value, but not one the registry store writes
};

class TMMVariant {
 public:
  TMMVariant() = default;  // empty
  TMMVariant(int16_t v) : m_type(vtSmallint), m_value(int64_t{v}) {}
  TMMVariant(int32_t v) : m_type(vtInteger), m_value(int64_t{v}) {}
  TMMVariant(uint8_t v) : m_type(vtByte), m_value(int64_t{v}) {}
  TMMVariant(float v) : m_type(vtSingle), m_value(double{v}) {}
  TMMVariant(double v) : m_type(vtDouble), m_value(v) {}
  TMMVariant(bool v) : m_type(vtBoolean), m_value(int64_t{v ? 1 : 0}) {}
  TMMVariant(const char* v) : m_type(vtString), m_value(std::string(v ? v : "")) {}
  TMMVariant(std::string v) : m_type(vtString), m_value(std::move(v)) {}
  TMMVariant(int64_t v) : m_type(vtInt64), m_value(v) {}

  static TMMVariant Null() { return TMMVariant(vtNull); }
  // scaled: the value times 10000 (1.5 is 15000).
  static TMMVariant FromCurrency(int64_t scaled) { return TMMVariant(vtCurrency, scaled); }
  static TMMVariant FromDateTime(double days) { return TMMVariant(vtDate, days); }

  TMMVarType Type() const { return m_type; }
  bool IsEmpty() const { return m_type == vtEmpty || m_type == vtNull; }

  // Conversions for callers; numbers convert between each other (floating
  // values truncate toward zero), text converts to nothing (0 / false / 0.0).
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  int64_t AsCurrency() const;  // scaled by 10000
  // Text of a string value; numbers in plain decimal form (currency with four
  // decimals), booleans as "True" / "False".
  std::string AsString() const;

  bool operator==(const TMMVariant& other) const { return m_type == other.m_type && m_value == other.m_value; }

 private:
  explicit TMMVariant(TMMVarType type) : m_type(type) {}
  TMMVariant(TMMVarType type, int64_t v) : m_type(type), m_value(v) {}
  TMMVariant(TMMVarType type, double v) : m_type(type), m_value(v) {}

  TMMVarType m_type = vtEmpty;
  std::variant<std::monostate, int64_t, double, std::string> m_value;
};

// ---------------------------------------------------------------------------
// Registry value store. Any thread. Never raises.

// The root a caller's number selects: HKEY_CLASSES_ROOT..HKEY_DYN_DATA
// select themselves, everything else HKEY_CURRENT_USER.
HKEY RegRootOf(uint64_t root);
// Writes value with the data type of its tag (integers and booleans as
// REG_DWORD, single/double/date as an 8-byte IEEE double and currency as the
// 8-byte scaled integer in REG_BINARY, strings as REG_SZ). Empty, null and
// other tags write nothing. Creates the key and its parents; failures are
// lost silently.
void WriteRegValue(uint64_t root, const std::string& key, const std::string& name, const TMMVariant& value);
// The stored form of a value, by the rules of WriteRegValue; type REG_NONE
// for the tags that store nothing.
cuewell::platform::RegValue RegValueOf(const TMMVariant& value);
// What a read with defaultValue gives for stored (nullptr: nothing stored),
// by the rules of ReadRegValue.
TMMVariant VariantOfRegValue(const cuewell::platform::RegValue* stored, const TMMVariant& defaultValue);
// Starts from defaultValue; when the key and value exist and the stored data
// type fits the read that defaultValue's tag selects, the stored value is the
// result (integer reads give vtInteger, float reads vtDouble, date reads
// vtDate, currency reads vtCurrency, string reads vtString, boolean reads
// vtBoolean). Everything else, including a missing or unreadable database,
// gives defaultValue.
TMMVariant ReadRegValue(uint64_t root, const std::string& key, const std::string& name,
                        const TMMVariant& defaultValue);

// ---------------------------------------------------------------------------
// Time text.

// "M:SS.FFF", "H:MM:SS.FFF", "D:HH:MM:SS.FFF" (without ".FFF" when withMs is
// false) of a signed millisecond count. Quotients and remainders truncate
// toward zero, so negative counts give negative fields.
std::string TimeToText(bool withMs, int64_t ms);
inline std::string TimeToTextMs(int64_t ms) { return TimeToText(true, ms); }

// ---------------------------------------------------------------------------
// Integer helpers.

template <typename A, typename B>
constexpr std::common_type_t<A, B> Min(A a, B b) {
  using T = std::common_type_t<A, B>;
  return static_cast<T>(a) < static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}
template <typename A, typename B>
constexpr std::common_type_t<A, B> Max(A a, B b) {
  using T = std::common_type_t<A, B>;
  return static_cast<T>(a) > static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}
// lo when v < lo, else the smaller of v and hi.
template <typename T>
constexpr T Clamp(T v, T lo, T hi) {
  return v < lo ? lo : Min(v, hi);
}
// v limited to the range between a and b, whichever of them is larger.
template <typename T>
constexpr T ClampEither(T v, T a, T b) {
  return Clamp(v, Min(a, b), Max(a, b));
}
template <typename T>
constexpr bool InRange(T v, T lo, T hi) {
  return lo <= v && v <= hi;
}
template <typename T>
constexpr bool InRangeEither(T v, T a, T b) {
  return InRange(v, Min(a, b), Max(a, b));
}

// Nothing for n <= 0.
inline void FillBytes(void* p, int64_t n, uint8_t byte) {
  if (p && n > 0) std::memset(p, byte, static_cast<size_t>(n));
}
// Correct for overlapping areas; nothing for n <= 0.
inline void MoveBytes(const void* src, void* dst, int64_t n) {
  if (src && dst && n > 0) std::memmove(dst, src, static_cast<size_t>(n));
}
inline void Swap32(int32_t& a, int32_t& b) { std::swap(a, b); }

// ---------------------------------------------------------------------------
// Zero-filled blocks. AllocZeroed raises std::bad_alloc when memory runs out;
// 0 bytes or less give no block (nullptr).

void* AllocZeroed(int64_t n);
void FreeBlockRaw(void*& ref);
template <typename T>
void FreeBlock(T*& ref) {
  void* p = const_cast<void*>(static_cast<const void*>(ref));
  FreeBlockRaw(p);
  ref = nullptr;
}
// FreeBlock, then AllocZeroed: the old contents are not kept.
template <typename T>
void ReallocZeroed(T*& ref, int64_t n) {
  FreeBlock(ref);
  ref = static_cast<T*>(AllocZeroed(n));
}

// ---------------------------------------------------------------------------
// Timing.

// Returns at once for ms <= 0. Without keepUIAlive it sleeps. With it (main
// thread only; elsewhere it sleeps) it handles the main-thread messages that
// arrive until ms have passed, and returns early once the application is
// being destroyed.
void Delay(int32_t ms, bool keepUIAlive);
// Any thread: a monotonic time stamp in microseconds.
int64_t MicrosecondClock();

// ---------------------------------------------------------------------------
// Platform classification, computed once from the operating system version
// record (platform 1 = 9x family, 2 = NT family).

struct TMMPlatformClass {
  bool IsWin95 = false;
  bool IsWin98 = false;
  bool IsWinME = false;
  bool IsNT3 = false;
  bool IsNT4 = false;
  bool IsWin2000 = false;
  bool IsWinXPOrLater = false;
  bool IsWin9x = false;
  bool IsNT4OrLater = false;
};

TMMPlatformClass ClassifyPlatform(uint32_t platformId, uint32_t major, uint32_t minor);
// The classification of this system; any thread.
const TMMPlatformClass& PlatformClass();
inline bool IsWin95() { return PlatformClass().IsWin95; }
inline bool IsWin98() { return PlatformClass().IsWin98; }
inline bool IsWinME() { return PlatformClass().IsWinME; }
inline bool IsNT3() { return PlatformClass().IsNT3; }
inline bool IsNT4() { return PlatformClass().IsNT4; }
inline bool IsWin2000() { return PlatformClass().IsWin2000; }
inline bool IsWinXPOrLater() { return PlatformClass().IsWinXPOrLater; }
inline bool IsWin9x() { return PlatformClass().IsWin9x; }
inline bool IsNT4OrLater() { return PlatformClass().IsNT4OrLater; }

// ---------------------------------------------------------------------------
// Files.

// Size of the file the name finds; the last path element may hold the
// wildcards '*' and '?' (then the match that sorts first). Brackets and other
// characters are literal. -1 when nothing is found.
int64_t FileSizeOf(const std::string& name);
// True when the file system holding the folder of name has at least bytes
// available to this user; false when that cannot be queried.
bool HasFreeSpace(const std::string& name, int64_t bytes);
