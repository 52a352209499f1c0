#pragma once
// The registry stand-in: a typed key/value store in one SQLite database per
// user. Seven separate hives, one per predefined root. Key paths are
// backslash-separated; key paths and value names compare case-insensitively
// (ASCII and the common European and Cyrillic/Greek letters of UTF-8) and keep
// the spelling they were first written with.
//
// Every call is safe from any thread and any process at the same time: each
// operation opens the database, does its work in one transaction and closes
// it again. A missing, locked, unreadable or corrupt database makes reads
// report "not found" and writes fail; nothing raises, says nothing, and the
// database file is never deleted, truncated or recreated. What is wrong with
// a store is for the program to tell its user (RegReadKey, RegStoreProblem).
#include <cstdint>
#include <string>
#include <vector>

namespace cuewell::platform {

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

constexpr bool IsPredefinedRoot(uint64_t root) {
  return root >= HKEY_CLASSES_ROOT && root <= HKEY_DYN_DATA;
}

// Registry data types kept with each value.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;      // UTF-8 text, stored without a terminator
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;   // 4 bytes, little-endian

struct RegValue {
  uint32_t Type = REG_NONE;
  std::vector<uint8_t> Data;
  bool operator==(const RegValue&) const = default;
};

struct RegNamedValue {
  std::string Name;
  RegValue Value;
};

// What the settings file at the store's path is, as a whole.
enum class RegStoreState {
  Usable,       // Cuewell's own (or not there yet, in a folder that can hold it)
  ReadOnly,     // Cuewell's own, but the user may only read it: values, no changes
  Newer,        // written by a newer Cuewell: its values are read, never written
  Busy,         // another program holds it locked; nothing could be read now
  Foreign,      // another program's SQLite database: never opened by SQLite
  NotDatabase,  // some other file: never opened by SQLite
  Damaged,      // Cuewell's mark, but its pages are corrupt
  Unreadable,   // there, but it cannot be opened (permissions)
  Unreachable,  // missing, and its folder cannot be made (or there is no home folder)
};

enum class RegWriteResult { Written, Busy, Refused };

// The database file: $CUEWELL_REGISTRY, else
// $XDG_CONFIG_HOME/cuewell/registry.sqlite, else
// ~/.config/cuewell/registry.sqlite (the account's home folder when HOME is
// unset). Read at every call; empty when no home folder is known.
std::string RegistryPath();

// Normal form of a key path: separators collapsed, no leading or trailing
// backslash ("\\A\\\\B\\" -> "A\\B").
std::string RegNormalizePath(const std::string& path);
// Case-folded form used for comparisons.
std::string RegFoldCase(const std::string& text);

// All functions refuse roots outside HKEY_CLASSES_ROOT..HKEY_DYN_DATA.
// True when the key exists (the root itself, path "", always does). Creates
// nothing.
bool RegKeyExists(HKEY root, const std::string& key);
// Creates the key and its missing parents. True on success.
bool RegCreateKey(HKEY root, const std::string& key);
// Reads one value; false when the key or value does not exist or the
// database cannot be read.
bool RegReadValue(HKEY root, const std::string& key, const std::string& name, RegValue& out);
// Creates the key (and parents) when absent and writes the value, in one
// transaction. False when the write failed; the stored values are unchanged
// then.
bool RegWriteValue(HKEY root, const std::string& key, const std::string& name, uint32_t type,
                   const void* data, size_t size);
// Writes several values of one key as one transaction into the store file
// `file` (a path, as RegistryPath() gives): either all of them or none. Busy
// when another connection held the write lock through the whole wait;
// Refused when the file cannot or must not be written.
RegWriteResult RegWriteValues(const std::string& file, HKEY root, const std::string& key,
                              const std::vector<RegNamedValue>& values);
// Reads every value of one key in one read transaction and says what the
// store file is. A damaged, foreign, busy or unreadable store gives no
// values. Creates nothing.
RegStoreState RegReadKey(HKEY root, const std::string& key, std::vector<RegNamedValue>& out);
// Writes may be queued for a store in this state (a busy store takes them
// once it is free).
bool RegStoreTakesWrites(RegStoreState state);
// What a user should be told about a store in this state, naming the file;
// empty for a usable or deliberately read-only store.
std::string RegStoreProblem(RegStoreState state, const std::string& file);
bool RegDeleteValue(HKEY root, const std::string& key, const std::string& name);
// Deletes the key with all its subkeys and values. The root cannot be deleted.
bool RegDeleteKey(HKEY root, const std::string& key);
// Names (as first spelled) of the direct subkeys / values of a key, sorted
// case-insensitively. Empty when the key does not exist or cannot be read.
std::vector<std::string> RegEnumKeys(HKEY root, const std::string& key);
std::vector<std::string> RegEnumValues(HKEY root, const std::string& key);

}  // namespace cuewell::platform
