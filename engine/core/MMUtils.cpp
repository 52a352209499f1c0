/*
 * Implements the engine utility layer. A tagged variant's conversions depend on its tag and on
 * whichever of int64, double or string its std::variant holds. A registry store maps each tag to
 * one fixed stored form and back. The rest covers millisecond time text, zero-filled heap blocks,
 * a delay that can pump main-thread messages, a monotonic clock, an OS-version classification
 * cached on first use, and file size and free-space queries built on POSIX directory, stat and
 * statvfs calls. Registry writes and reads both go through RegValueOf, so a tag that stores
 * nothing is also never read.
 */
#include "engine/core/MMUtils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/OsVersion.h"

namespace cp = cuewell::platform;

// ---------------------------------------------------------------------------
// TMMVariant

namespace {

// Yields a pointer to the alternative of type T, or nullptr when the variant holds another one, so
// each conversion below can try the alternatives in turn without throwing.
template <typename T>
const T* Get(const std::variant<std::monostate, int64_t, double, std::string>& v) {
  return std::get_if<T>(&v);
}

}  // namespace

int64_t TMMVariant::AsInt64() const {
  // Currency is kept as a count of ten-thousandths, so it is divided down with truncation toward
  // zero: 15000 gives 1 and -15000 gives -1.
  if (const auto* i = Get<int64_t>(m_value)) return m_type == vtCurrency ? *i / 10000 : *i;
  if (const auto* d = Get<double>(m_value)) {
    // Non-finite values and those near or past the int64 limits are handled before the cast,
    // because converting an out-of-range double to an integer is undefined; anything from 9.2e18
    // up saturates to INT64_MAX.
    if (!std::isfinite(*d)) return 0;
    if (*d >= 9.2e18) return INT64_MAX;
    if (*d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  // Strings, empty and null values all land here.
  return 0;
}

int32_t TMMVariant::AsInteger() const {
  // Clamps rather than wraps: an int64 of 5000000000 gives INT32_MAX.
  const int64_t v = AsInt64();
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

double TMMVariant::AsDouble() const {
  // The currency scale is undone in floating point, so 15000 gives 1.5 rather than the truncated 1
  // of AsInt64.
  if (const auto* i = Get<int64_t>(m_value))
    return m_type == vtCurrency ? static_cast<double>(*i) / 10000.0 : static_cast<double>(*i);
  if (const auto* d = Get<double>(m_value)) return *d;
  return 0.0;
}

bool TMMVariant::AsBoolean() const {
  if (const auto* i = Get<int64_t>(m_value)) return *i != 0;
  if (const auto* d = Get<double>(m_value)) return *d != 0.0;
  return false;
}

int64_t TMMVariant::AsCurrency() const {
  // Checked before the generic int64 case because a currency value already holds the scaled count;
  // FromCurrency, the only way to the vtCurrency tag, always stores an int64.
  if (m_type == vtCurrency) return *Get<int64_t>(m_value);
  if (const auto* i = Get<int64_t>(m_value)) return *i * 10000;
  // Doubles are scaled, then rounded to the nearest count: 1.23456 gives 12346; non-finite values
  // give 0.
  if (const auto* d = Get<double>(m_value)) return std::isfinite(*d) ? std::llround(*d * 10000.0) : 0;
  return 0;
}

std::string TMMVariant::AsString() const {
  if (const auto* s = Get<std::string>(m_value)) return *s;
  // Currency must be tested before the plain integer branch, since it too holds an int64.
  if (m_type == vtCurrency) {
    char text[48];
    const int64_t v = *Get<int64_t>(m_value);
    // The magnitude is taken in unsigned arithmetic so that INT64_MIN negates without overflow;
    // -15000 prints as "-1.5000".
    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%04" PRIu64, v < 0 ? "-" : "", mag / 10000, mag % 10000);
    return text;
  }
  // Booleans hold 0 or 1 as an int64, so this test must come before the integer branch to give
  // "True"/"False" instead of "1"/"0".
  if (m_type == vtBoolean) return AsBoolean() ? "True" : "False";
  if (const auto* i = Get<int64_t>(m_value)) return std::to_string(*i);
  if (const auto* d = Get<double>(m_value)) {
    char text[48];
    // %.17g prints enough significant digits for the text to read back as the same double.
    std::snprintf(text, sizeof text, "%.17g", *d);
    return text;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Registry value store

HKEY RegRootOf(uint64_t root) {
  // Numbers that are not one of the predefined root handles fall back to HKEY_CURRENT_USER.
  return cp::IsPredefinedRoot(root) ? static_cast<HKEY>(root) : HKEY_CURRENT_USER;
}

cp::RegValue RegValueOf(const TMMVariant& value) {
  cp::RegValue out;
  auto bytesOf = [&out](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.Data.assign(b, b + n);
  };
  switch (value.Type()) {
    case vtSmallint:
    case vtInteger:
    case vtByte:
    case vtBoolean: {
      // Booleans are normalised to 1 or 0; the other integer tags go through AsInteger and its
      // clamping.
      const int32_t v = value.Type() == vtBoolean ? (value.AsBoolean() ? 1 : 0) : value.AsInteger();
      out.Type = cp::REG_DWORD;
      // Bytes are emitted least significant first by shifting, so the DWORD layout is
      // little-endian whatever the host order.
      for (int i = 0; i < 4; ++i) out.Data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
      break;
    }
    case vtSingle:
    case vtDouble:
    case vtDate: {
      const double v = value.AsDouble();
      out.Type = cp::REG_BINARY;
      // The double's in-memory bytes are stored as they are, in host byte order.
      bytesOf(&v, sizeof v);
      break;
    }
    case vtCurrency: {
      const int64_t v = value.AsCurrency();
      out.Type = cp::REG_BINARY;
      bytesOf(&v, sizeof v);
      break;
    }
    case vtString: {
      const std::string v = value.AsString();
      out.Type = cp::REG_SZ;
      bytesOf(v.data(), v.size());
      break;
    }
    default:
      break;  // empty, null and unlisted tags store nothing
  }
  return out;
}

// The tag of defaultValue, not the stored type, picks the decoding; a stored type or size that
// does not fit that choice gives defaultValue unchanged.
TMMVariant VariantOfRegValue(const cp::RegValue* stored, const TMMVariant& defaultValue) {
  if (!stored) return defaultValue;
  switch (defaultValue.Type()) {
    case vtSmallint:
    case vtInteger:
    case vtByte:
    case vtBoolean: {
      if (stored->Type != cp::REG_DWORD || stored->Data.size() != 4) return defaultValue;
      uint32_t u = 0;
      // Reassembles the little-endian bytes that RegValueOf writes; smallint and byte defaults
      // come back tagged vtInteger, not with their own tag.
      for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(stored->Data[i]) << (8 * i);
      const auto v = static_cast<int32_t>(u);
      if (defaultValue.Type() == vtBoolean) return TMMVariant(v != 0);
      return TMMVariant(v);
    }
    case vtSingle:
    case vtDouble:
    case vtDate: {
      if (stored->Type != cp::REG_BINARY || stored->Data.size() != sizeof(double)) return defaultValue;
      double v;
      std::memcpy(&v, stored->Data.data(), sizeof v);
      // Single and double defaults both return vtDouble; only a date default keeps vtDate.
      return defaultValue.Type() == vtDate ? TMMVariant::FromDateTime(v) : TMMVariant(v);
    }
    case vtCurrency: {
      if (stored->Type != cp::REG_BINARY || stored->Data.size() != sizeof(int64_t)) return defaultValue;
      int64_t v;
      std::memcpy(&v, stored->Data.data(), sizeof v);
      return TMMVariant::FromCurrency(v);
    }
    case vtString:
      if (stored->Type != cp::REG_SZ) return defaultValue;
      // Any length is accepted, and zero stored bytes give an empty string.
      return TMMVariant(std::string(stored->Data.begin(), stored->Data.end()));
    default:
      return defaultValue;  // no read matches these tags
  }
}

void WriteRegValue(uint64_t root, const std::string& key, const std::string& name, const TMMVariant& value) {
  const cp::RegValue stored = RegValueOf(value);
  // Tags without a stored form are skipped before any registry call.
  if (stored.Type == cp::REG_NONE) return;
  cp::RegWriteValue(RegRootOf(root), key, name, stored.Type, stored.Data.data(), stored.Data.size());
}

TMMVariant ReadRegValue(uint64_t root, const std::string& key, const std::string& name,
                        const TMMVariant& defaultValue) {
  // The tags that store nothing have no read either.
  if (RegValueOf(defaultValue).Type == cp::REG_NONE) return defaultValue;
  cp::RegValue stored;
  // A failed read, such as a missing key or value, also falls back to the default.
  if (!cp::RegReadValue(RegRootOf(root), key, name, stored)) return defaultValue;
  return VariantOfRegValue(&stored, defaultValue);
}

// ---------------------------------------------------------------------------
// Time text

std::string TimeToText(bool withMs, int64_t t) {
  // The lower fields are remainders at their own unit, while the leading field of each layout
  // below is the whole quotient, so nothing is lost above the top unit shown.
  const long long D = t / 86400000;
  const long long H = (t % 86400000) / 3600000;
  const long long M = (t % 3600000) / 60000;
  const long long S = (t % 60000) / 1000;
  const long long F = t % 1000;
  char text[96];
  // Example: 123456 ms is under an hour and gives minutes 2, S 3, F 456, so "2:03.456"; 3723456 ms
  // gives "1:02:03.456".
  if (t < 3600000) {
    const long long minutes = t / 60000;
    if (withMs)
      std::snprintf(text, sizeof text, "%lld:%2.2lld.%3.3lld", minutes, S, F);
    else
      std::snprintf(text, sizeof text, "%lld:%2.2lld", minutes, S);
  } else if (t < 86400000) {
    const long long hours = t / 3600000;
    if (withMs)
      std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld.%3.3lld", hours, M, S, F);
    else
      std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld", hours, M, S);
  } else {
    if (withMs)
      std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld:%2.2lld.%3.3lld", D, H, M, S, F);
    else
      std::snprintf(text, sizeof text, "%lld:%2.2lld:%2.2lld:%2.2lld", D, H, M, S);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Zero-filled blocks

void* AllocZeroed(int64_t n) {
  if (n <= 0) return nullptr;
  // Guards the narrowing to size_t where size_t is narrower than 64 bits.
  if (static_cast<uint64_t>(n) > SIZE_MAX) throw std::bad_alloc();
  // calloc with a count of one supplies the zero fill.
  void* p = std::calloc(1, static_cast<size_t>(n));
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeBlockRaw(void*& ref) {
  // free of nullptr does nothing, so a second call on the same reference does nothing either.
  std::free(ref);
  ref = nullptr;
}

// ---------------------------------------------------------------------------
// Timing

void Delay(int32_t ms, bool keepUIAlive) {
  if (ms <= 0) return;
  // Off the main thread there are no main-thread messages to handle, so a plain sleep is used.
  if (!keepUIAlive || !cp::IsMainThread()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The remaining time is recomputed after every batch of messages, so the total wait stays near
  // ms however many messages arrive; if termination has already begun, it returns without waiting.
  while (!cp::Terminating()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    cp::WaitAndProcessMessages(static_cast<int>(left.count()));
  }
}

int64_t MicrosecondClock() {
  // steady_clock has an unspecified epoch, so only differences between two stamps carry meaning.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Platform classification

TMMPlatformClass ClassifyPlatform(uint32_t platformId, uint32_t major, uint32_t minor) {
  TMMPlatformClass c;
  // Example: platform 2 with version 5.1 sets IsWinXPOrLater and IsNT4OrLater but not IsWin2000;
  // platform 1 with 4.90 sets IsWinME and IsWin9x.
  const bool win9x = platformId == 1;
  const bool nt = platformId == 2;
  c.IsWin95 = win9x && major == 4 && minor == 0;
  c.IsWin98 = win9x && major == 4 && minor == 10;
  c.IsWinME = win9x && major == 4 && minor > 89;
  c.IsNT3 = nt && major == 3;
  c.IsNT4 = nt && major == 4;
  c.IsWin2000 = nt && major == 5 && minor == 0;
  c.IsWinXPOrLater = nt && major > 4 && minor != 0;
  c.IsWin9x = c.IsWin95 || c.IsWin98 || c.IsWinME;
  c.IsNT4OrLater = c.IsNT4 || c.IsWin2000 || c.IsWinXPOrLater;
  return c;
}

const TMMPlatformClass& PlatformClass() {
  // A function-local static is initialised once, even under concurrent first calls, so the OS
  // version is queried a single time.
  static const TMMPlatformClass cls = [] {
    const cp::OsVersionInfo v = cp::GetOsVersion();
    return ClassifyPlatform(v.PlatformId, v.MajorVersion, v.MinorVersion);
  }();
  return cls;
}

// ---------------------------------------------------------------------------
// Files

namespace {

// '*' and '?' only, as a directory search understands them.
bool WildcardMatch(const char* pattern, const char* text) {
  // star remembers the last '*' seen and resume the text position it was tried at; on a mismatch
  // the star absorbs one more character and matching retries from there. For "*.wav" against
  // "a.b.wav", the first dot matched fails on "b", and retrying moves on until ".wav" lines up.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    if (*pattern == '?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // Trailing stars match an empty rest, so "a*" matches "a".
  return *pattern == 0;
}

int64_t SizeOfEntry(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links; a failure gives -1, and directories report 0.
  if (stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

}  // namespace

int64_t FileSizeOf(const std::string& name) {
  if (name.empty()) return -1;
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const std::string pattern = slash == std::string::npos ? name : name.substr(slash + 1);
  // Without wildcards the whole name is statted directly.
  if (pattern.find_first_of("*?") == std::string::npos) return SizeOfEntry(name);

  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  std::string first;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!WildcardMatch(pattern.c_str(), e->d_name)) continue;
    // Keeps the byte-wise smallest matching name, so the result does not depend on the order
    // readdir returns.
    if (!found || first > e->d_name) first = e->d_name;
    found = true;
  }
  closedir(d);
  if (!found) return -1;
  // The directory prefix of name, slash included, is put back in front of the chosen entry.
  return SizeOfEntry((slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + first);
}

bool HasFreeSpace(const std::string& name, int64_t bytes) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  struct statvfs fs {};
  // A statvfs failure gives false, even when bytes <= 0.
  if (statvfs(dir.c_str(), &fs) != 0) return false;
  // f_bavail counts the blocks free to unprivileged users; the product is taken in 128 bits so
  // that block count times block size cannot overflow.
  const unsigned __int128 avail = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
  return bytes <= 0 || avail >= static_cast<unsigned __int128>(bytes);
}
