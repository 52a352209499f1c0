/*
 * Exercises the registry emulation, which keeps typed values under backslash-separated keys in a
 * per-user SQLite file and sorts each opened file into usable, newer, foreign or damaged. Each
 * fixture test points the store at a fresh file under a temporary folder, then writes and reads
 * through the free Reg* functions. Some tests open their own SQLite connection or child processes
 * alongside it. Files the store must not change are compared byte for byte before and after, and
 * stderr is captured to show the store prints nothing.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "support/ChildProcess.h"
#include "support/SqliteTools.h"
#include "support/TempDir.h"

using namespace cuewell::platform;
namespace fs = std::filesystem;

namespace {

// Each test gets its own store file, nested two folders deep so the tests also cover creating
// missing parent folders.
class RegistryStore : public ::testing::Test {
 protected:
  // Stores the text without a terminating NUL, so the byte count equals text.size().
  static bool WriteString(HKEY root, const std::string& key, const std::string& name, const std::string& text) {
    return RegWriteValue(root, key, name, REG_SZ, text.data(), text.size());
  }
  static std::string ReadString(HKEY root, const std::string& key, const std::string& name) {
    RegValue v;
    if (!RegReadValue(root, key, name, v) || v.Type != REG_SZ) return "<none>";
    // The bytes come back exactly as stored; no trailing NUL is expected or stripped, matching
    // WriteString.
    return std::string(v.Data.begin(), v.Data.end());
  }
  static std::vector<char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Must stay declared before m_dir and m_path, since members initialise in declaration order and
  // both are read from m_registry.
  testsupport::ScopedRegistry m_registry{"nested/folder/registry.sqlite"};
  std::string m_dir = m_registry.Dir().Path().string();
  std::string m_path = m_registry.Path();
};

TEST_F(RegistryStore, ValuesKeepTheirTypeAndBytes) {
  const uint32_t dword = 0xDEADBEEF;
  const uint8_t blob[] = {0, 1, 2, 0xFF, 0};
  EXPECT_TRUE(RegWriteValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Dword", REG_DWORD, &dword, 4));
  EXPECT_TRUE(RegWriteValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Blob", REG_BINARY, blob, sizeof blob));
  // Text with non-ASCII letters, a backslash, quotes, a semicolon and SQL keywords must survive
  // byte for byte, so values cannot be spliced into SQL text.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Text", "Grüße\\\"'; DROP TABLE reg_values;--"));
  // A null pointer with length 0 is accepted and stored as an empty REG_BINARY value.
  EXPECT_TRUE(RegWriteValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Empty", REG_BINARY, nullptr, 0));

  RegValue v;
  ASSERT_TRUE(RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Dword", v));
  EXPECT_EQ(v.Type, REG_DWORD);
  ASSERT_EQ(v.Data.size(), 4u);
  uint32_t back = 0;
  std::memcpy(&back, v.Data.data(), 4);
  EXPECT_EQ(back, dword);

  ASSERT_TRUE(RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Blob", v));
  EXPECT_EQ(v.Type, REG_BINARY);
  EXPECT_EQ(v.Data, std::vector<uint8_t>(std::begin(blob), std::end(blob)));

  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Text"), "Grüße\\\"'; DROP TABLE reg_values;--");

  ASSERT_TRUE(RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Empty", v));
  EXPECT_EQ(v.Type, REG_BINARY);
  EXPECT_TRUE(v.Data.empty());

  // Overwriting replaces type and data.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Dword", "now text"));
  // The value previously held four DWORD bytes; reading it as a string only succeeds if the type
  // changed to REG_SZ too.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Dword"), "now text");
}

TEST_F(RegistryStore, MissingThingsAreNotFoundAndReadsCreateNothing) {
  RegValue v;
  EXPECT_FALSE(RegReadValue(HKEY_CURRENT_USER, "Nowhere", "x", v));
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Nowhere"));
  // An empty path enumerates the hive's top level, which is empty on a fresh store.
  EXPECT_TRUE(RegEnumKeys(HKEY_CURRENT_USER, "").empty());
  // None of the reads above may create the database file; only the first write does.
  EXPECT_FALSE(fs::exists(m_path));

  // Creating a nested key also makes each ancestor exist, as the check on "A" shows.
  EXPECT_TRUE(RegCreateKey(HKEY_CURRENT_USER, "A\\B\\C"));
  EXPECT_TRUE(fs::exists(m_path));
  EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, "A"));
  EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, "A\\B\\C"));
  EXPECT_FALSE(RegReadValue(HKEY_CURRENT_USER, "A\\B\\C", "x", v));
}

TEST_F(RegistryStore, RootsAreSeparateHives) {
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Software\\X", "v", "user"));
  EXPECT_TRUE(WriteString(HKEY_LOCAL_MACHINE, "Software\\X", "v", "machine"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\X", "v"), "user");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\X", "v"), "machine");
  // HKEY_USERS was never written, so the same path there holds nothing.
  EXPECT_EQ(ReadString(HKEY_USERS, "Software\\X", "v"), "<none>");
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software"));
  EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, "Software"));

  // Handles outside the supported hives are refused on write and give nothing on read.
  for (HKEY bad : {0u, 0x7FFFFFFFu, 0x80000007u}) {
    EXPECT_FALSE(WriteString(bad, "Software\\X", "v", "bad"));
    EXPECT_EQ(ReadString(bad, "Software\\X", "v"), "<none>");
  }
}

TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola\\Bank A", "Slot1", "one"));
  // Leading, trailing and doubled separators are dropped and case is ignored, so this path finds
  // the key written above.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "\\quillworks\\\\CARTOLA\\bank a\\", "SLOT1"), "one");
  // A write spelled in another case overwrites the same value instead of adding a second one.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "QUILLWORKS\\cartola\\BANK A", "slot1", "two"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Quillworks\\Cartola\\Bank A", "Slot1"), "two");
  // Enumeration keeps the spelling from the first write, "Bank A" and "Slot1", not the later
  // upper-case spelling.
  EXPECT_EQ(RegEnumKeys(HKEY_CURRENT_USER, "quillworks\\cartola"), std::vector<std::string>{"Bank A"});
  EXPECT_EQ(RegEnumValues(HKEY_CURRENT_USER, "Quillworks\\Cartola\\Bank A"), std::vector<std::string>{"Slot1"});

  // UTF-8 letters fold too.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Ärger\\ДОМ", "Größe", "u"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "äRGER\\дом", "GRÖSSE"), "<none>");  // no ß expansion
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "äRGER\\дом", "GRÖßE"), "u");
}

TEST_F(RegistryStore, DeleteRemovesTheSubtreeOnly) {
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "A\\B", "v", "1"));
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "A\\B\\C", "v", "2"));
  // "A\BC" shares the text prefix "A\B"; deleting "a\b" must not remove it, so the subtree match
  // is on whole path components.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "A\\BC", "v", "3"));
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "A", "w", "4"));
  // Value names fold as well; the second delete reports false because the value is already gone.
  EXPECT_TRUE(RegDeleteValue(HKEY_CURRENT_USER, "a", "W"));
  EXPECT_FALSE(RegDeleteValue(HKEY_CURRENT_USER, "a", "W"));
  EXPECT_TRUE(RegDeleteKey(HKEY_CURRENT_USER, "a\\b"));
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "A\\B"));
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "A\\B\\C"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "A\\B\\C", "v"), "<none>");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "A\\BC", "v"), "3");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "A", "w"), "<none>");
  // The empty path is the hive root and cannot be deleted.
  EXPECT_FALSE(RegDeleteKey(HKEY_CURRENT_USER, ""));
}

TEST_F(RegistryStore, PathFallsBackToXdgThenHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";

  // The fixture sets CUEWELL_REGISTRY, which takes precedence over both XDG_CONFIG_HOME and HOME.
  EXPECT_EQ(RegistryPath(), m_path);
  unsetenv("CUEWELL_REGISTRY");
  setenv("XDG_CONFIG_HOME", (m_dir + "/xdg").c_str(), 1);
  EXPECT_EQ(RegistryPath(), m_dir + "/xdg/cuewell/registry.sqlite");
  // Writing at the XDG path creates its missing "cuewell" folder.
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "v", "x"));
  EXPECT_TRUE(fs::exists(m_dir + "/xdg/cuewell/registry.sqlite"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (m_dir + "/home").c_str(), 1);
  EXPECT_EQ(RegistryPath(), m_dir + "/home/.config/cuewell/registry.sqlite");
  unsetenv("HOME");
  const std::string fallback = RegistryPath();
  // With neither variable set the result depends on the environment, so only its suffix or
  // emptiness is checked.
  EXPECT_TRUE(fallback.empty() || fallback.ends_with("/.config/cuewell/registry.sqlite")) << fallback;

  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValues = 60;
  ASSERT_TRUE(RegCreateKey(HKEY_CURRENT_USER, "Shared"));
  // Each child writes 60 distinct DWORDs; for p = 1, i = 5 the name is "p1_5" and the value 1005,
  // and since i stays below 1000 no two values collide.
  EXPECT_TRUE(testsupport::InChildrenAtOnce(2, [](int p) {
    bool ok = true;
    for (int i = 0; i < kValues; ++i) {
      const uint32_t value = static_cast<uint32_t>(p * 1000 + i);
      ok &= RegWriteValue(HKEY_CURRENT_USER, "Shared", "p" + std::to_string(p) + "_" + std::to_string(i), REG_DWORD,
                          &value, 4);
    }
    return ok;
  }));
  // All 120 values must be present afterwards, so neither process's write replaced or lost the
  // other's.
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kValues; ++i) {
      RegValue v;
      ASSERT_TRUE(RegReadValue(HKEY_CURRENT_USER, "Shared", "p" + std::to_string(p) + "_" + std::to_string(i), v))
          << p << " " << i;
      uint32_t back = 0;
      std::memcpy(&back, v.Data.data(), 4);
      EXPECT_EQ(back, static_cast<uint32_t>(p * 1000 + i));
    }
  }
}

TEST_F(RegistryStore, CorruptFileGivesNothingAndStaysByteIdentical) {
  fs::create_directories(fs::path(m_path).parent_path());
  std::vector<char> junk(20000);
  // A fixed seed makes the junk bytes identical on every run.
  std::mt19937 rng(7);
  for (char& c : junk) c = static_cast<char>(rng());
  // Also a file that starts like a database but is garbage behind the header.
  for (bool withHeader : {false, true}) {
    // Copies 16 bytes, the 15 characters of SQLite's header text plus its NUL, over the start of
    // the junk.
    if (withHeader) std::memcpy(junk.data(), "SQLite format 3", 16);
    {
      std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
      out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    RegValue v;
    EXPECT_FALSE(RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "x", v));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Quillworks"));
    EXPECT_TRUE(RegEnumKeys(HKEY_CURRENT_USER, "").empty());
    EXPECT_FALSE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "x", "y"));
    EXPECT_FALSE(RegCreateKey(HKEY_CURRENT_USER, "Quillworks"));
    EXPECT_FALSE(RegDeleteKey(HKEY_CURRENT_USER, "Quillworks"));
    // Every failed call above must leave the file exactly as written, neither truncated nor
    // recreated.
    EXPECT_EQ(FileBytes(m_path), junk) << "header " << withHeader;
  }
}

// Another connection holds the database locked: writes fail after the busy
// timeout, nothing raises, and the stored values survive.
TEST_F(RegistryStore, LockedDatabaseFailsWritesAndKeepsValues) {
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "kept", "before"));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
  // Takes the write lock on a second connection so the store's own writes must wait and then give
  // up.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_FALSE(WriteString(HKEY_CURRENT_USER, "K", "kept", "during"));
  // The store uses write-ahead logging, so readers still see the last commit.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "kept"), "before");

  // Releasing the lock leaves the committed "before" value in place and lets the next write
  // succeed.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "kept"), "before");
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "kept", "after"));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "kept"), "after");
}

// A database in rollback-journal mode that another process holds exclusively
// cannot even be read: reads report nothing rather than waiting forever.
TEST_F(RegistryStore, ExclusivelyLockedRollbackDatabaseReadsNothing) {
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "kept", "before"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
  // Switches the file out of write-ahead logging, so an exclusive lock also shuts out readers.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The insert makes the exclusive transaction hold a pending change until the rollback below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO reg_keys VALUES(2147483649, 'z', '', 'z')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  // A read that cannot get the lock reports nothing, the same as a missing value, rather than
  // blocking.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "kept"), "<none>");
  EXPECT_FALSE(WriteString(HKEY_CURRENT_USER, "K", "kept", "during"));

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the other connection rolls back, its pending row is gone and the stored value reads
  // again.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "kept"), "before");
}

// Opens the file read-only and returns the first column of the first result row, or -1 if opening,
// preparing or stepping fails; a null statement or handle passed to finalize or close is a no-op.
int64_t Pragma(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

TEST_F(RegistryStore, NewDatabaseCarriesCuewellsMark) {
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "v", "x"));
  // A new file is stamped with this application id and user_version 1; later tests use these to
  // tell the store's own files from others.
  EXPECT_EQ(Pragma(m_path, "PRAGMA application_id"), 0x4375576C);
  EXPECT_EQ(Pragma(m_path, "PRAGMA user_version"), 1);
  // Exactly one value row exists after the single write.
  EXPECT_EQ(Pragma(m_path, "SELECT count(*) FROM reg_values"), 1);
  // An empty file counts as new.
  fs::remove(m_path);
  // Leaves a zero-length file at the path, which the store must treat as a new database and
  // initialise.
  std::ofstream(m_path).close();
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "v", "y"));
  EXPECT_EQ(Pragma(m_path, "PRAGMA application_id"), 0x4375576C);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "v"), "y");
}

// Someone else's SQLite database at the settings path, even one with tables
// of the same names, gives defaults and is never written. The store itself
// says nothing (a plug-in linking its own copy would say it again); it tells
// its caller what the file is.
TEST_F(RegistryStore, ForeignDatabaseStaysByteIdenticalAndIsNamedToTheCaller) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"other tables", "CREATE TABLE songs(title TEXT); INSERT INTO songs VALUES('x');"},
      {"the store's tables without the mark",
       "CREATE TABLE reg_keys(root INTEGER, lpath TEXT, lparent TEXT, name TEXT, PRIMARY KEY(root, lpath));"
       "CREATE TABLE reg_values(root INTEGER, lkey TEXT, lname TEXT, name TEXT, type INTEGER, data BLOB,"
       " PRIMARY KEY(root, lkey, lname));"
       "INSERT INTO reg_keys VALUES(2147483649, 'k', '', 'K');"
       "INSERT INTO reg_values VALUES(2147483649, 'k', 'v', 'v', 1, CAST('theirs' AS BLOB));"},
      {"another program's mark in WAL mode", "PRAGMA application_id=7; PRAGMA journal_mode=WAL; CREATE TABLE t(x);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder so only the file it creates is present.
    fs::remove_all(fs::path(m_path).parent_path());
    fs::create_directories(fs::path(m_path).parent_path());
    ASSERT_TRUE(testsupport::ExecOn(m_path, c.sql));
    const std::vector<char> before = FileBytes(m_path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "v"), "<none>");
    EXPECT_FALSE(WriteString(HKEY_CURRENT_USER, "K", "v", "mine"));
    EXPECT_FALSE(RegCreateKey(HKEY_CURRENT_USER, "Quillworks"));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "K"));
    EXPECT_TRUE(RegEnumValues(HKEY_CURRENT_USER, "K").empty());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(FileBytes(m_path), before);
    // The folder must hold only the database file, so the store opened it without creating any
    // journal or log files.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(m_path).parent_path()), fs::directory_iterator()), 1)
        << "no journal or log beside it";
    EXPECT_EQ(said, "");
    std::vector<RegNamedValue> values;
    // RegReadKey reports the file's state to the caller, so the caller can name a foreign file
    // while the store itself prints nothing.
    EXPECT_EQ(RegReadKey(HKEY_CURRENT_USER, "K", values), RegStoreState::Foreign);
    EXPECT_TRUE(values.empty());
    // Later cases move to a fresh file under the test folder, reached through CUEWELL_REGISTRY,
    // which the store reads for its path.
    m_path = m_dir + "/" + std::to_string(&c - cases) + "/registry.sqlite";
    setenv("CUEWELL_REGISTRY", m_path.c_str(), 1);
  }
}

TEST_F(RegistryStore, DatabaseOfANewerVersionIsReadButNotWritten) {
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "K", "v", "stored"));
  // A user_version above the 1 the store writes marks the file as coming from a newer version.
  ASSERT_TRUE(testsupport::ExecOn(m_path, "PRAGMA user_version=2"));
  const std::vector<char> before = FileBytes(m_path);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "K", "v"), "stored");
  EXPECT_FALSE(WriteString(HKEY_CURRENT_USER, "K", "v", "changed"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(FileBytes(m_path), before);
  EXPECT_EQ(said, "");
  std::vector<RegNamedValue> values;
  // A newer file is still read in full, yet reported as Newer so the caller knows it will not be
  // saved.
  EXPECT_EQ(RegReadKey(HKEY_CURRENT_USER, "K", values), RegStoreState::Newer);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].Name, "v");
}

// A locked-down machine: the user may read the settings but not change the
// file (mode 444) or its folder. Stored values still come back; writes fail
// quietly and change nothing.
TEST_F(RegistryStore, ReadOnlyRegistryStillGivesItsStoredValues) {
  const uint32_t volume = 12000;
  ASSERT_TRUE(RegWriteValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Volume", REG_DWORD, &volume, 4));
  ASSERT_TRUE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Skin", "Night"));
  const fs::path folder = fs::path(m_path).parent_path();
  // Gives the folders above the database traverse permission so the unprivileged child can reach
  // the file.
  for (const fs::path& p : {fs::path(m_dir), fs::path(m_dir) / "nested"}) fs::permissions(p, fs::perms(0755));
  struct Case {
    const char* name;
    fs::perms folderMode;
    fs::perms fileMode;
  };
  for (const Case& c : {Case{"file 444", fs::perms(0777), fs::perms(0444)},
                        Case{"read-only folder", fs::perms(0555), fs::perms(0666)},
                        Case{"both", fs::perms(0555), fs::perms(0444)}}) {
    SCOPED_TRACE(c.name);
    fs::permissions(folder, c.folderMode);
    fs::permissions(m_path, c.fileMode);
    const std::vector<char> before = FileBytes(m_path);
    // The child runs unprivileged so the mode bits apply to it, and it reports each result as one
    // bit of its exit value.
    const int result = testsupport::InChild([] {
      RegValue v;
      int bits = 0;
      if (RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Volume", v) && v.Data.size() == 4 &&
          v.Data[0] == (12000 & 0xFF))
        bits |= 1;
      if (ReadString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Skin") == "Night") bits |= 2;
      if (RegKeyExists(HKEY_CURRENT_USER, "Quillworks\\Cartola")) bits |= 4;
      if (!WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Skin", "Day")) bits |= 8;
      return bits;
    }, {.unprivileged = true});
    // 15 is 1|2|4|8, so all three reads succeeded and the write was refused.
    EXPECT_EQ(result, 15) << "1 volume, 2 skin, 4 key, 8 write refused";
    EXPECT_EQ(FileBytes(m_path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no log or shared memory file left beside it";
    // Restores owner write access so the next case and the closing write can change the file
    // again.
    fs::permissions(folder, fs::perms(0700));
    fs::permissions(m_path, fs::perms(0600));
  }
  EXPECT_TRUE(WriteString(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Skin", "Day")) << "writable again";
}

TEST(RegistryPaths, NormalizeAndFold) {
  // Runs of separators collapse to one and separators at either end are dropped.
  EXPECT_EQ(RegNormalizePath("\\\\A\\\\B\\"), "A\\B");
  EXPECT_EQ(RegNormalizePath("\\"), "");
  // Letters in both ASCII and multibyte UTF-8 fold to lower case, and in this example the byte
  // length stays the same.
  EXPECT_EQ(RegFoldCase("AbC\xC3\x84\xD0\x96\xCE\xA3\xC5\x81"), "abc\xC3\xA4\xD0\xB6\xCF\x83\xC5\x82");
  EXPECT_EQ(RegFoldCase(std::string("\xFF\xC3", 2)), std::string("\xFF\xC3", 2));  // malformed: unchanged
}

}  // namespace
