// The settings store as the player keeps it: one read at the start, every
// change queued for a writer thread, records written as one transaction, and
// a store that must not be changed left exactly as it is.
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "platform/RegWriteQueue.h"
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/SqliteTools.h"
#include "support/TempDir.h"

using namespace cuewell::platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "Quillworks\\Cartola";

RegValue Dword(uint32_t v) {
  RegValue r;
  r.Type = REG_DWORD;
  for (int i = 0; i < 4; ++i) r.Data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return r;
}

uint32_t StoredDword(const std::string& name) {
  RegValue v;
  if (!RegReadValue(HKEY_CURRENT_USER, kKey, name, v) || v.Data.size() != 4) return 0xFFFFFFFF;
  uint32_t out = 0;
  std::memcpy(&out, v.Data.data(), 4);
  return out;
}

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store file exists and is Cuewell's.
    const RegValue v = Dword(1);
    ASSERT_TRUE(RegWriteValue(HKEY_CURRENT_USER, kKey, "Loudness", v.Type, v.Data.data(), 4));
  }
  testsupport::ScopedRegistry m_registry;
  std::string m_path = m_registry.Path();
  TRegWriteQueue m_queue;
};

TEST_F(SettingsStore, ReadsOnceAndAnswersFromMemory) {
  TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
  EXPECT_EQ(store.State(), RegStoreState::Usable);
  EXPECT_TRUE(store.Problem().empty());
  ASSERT_NE(store.Find("LOUDNESS"), nullptr);
  EXPECT_EQ(*store.Find("loudness"), Dword(1));
  EXPECT_EQ(store.Find("rgbank"), nullptr);
  store.Write("rgbank", Dword(2));
  store.Write("Loudness", Dword(9000));
  EXPECT_EQ(*store.Find("RGBANK"), Dword(2));
  EXPECT_EQ(*store.Find("Loudness"), Dword(9000));
  ASSERT_TRUE(store.Flush(20000));
  EXPECT_EQ(StoredDword("rgbank"), 2u);
  EXPECT_EQ(StoredDword("Loudness"), 9000u);
}

// Another program holds the store locked: a change returns at once, waits in
// the queue and reaches the store as soon as the lock is gone.
TEST_F(SettingsStore, ABusyStoreKeepsTheChangesUntilItIsFree) {
  TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
  testsupport::SqliteLock lock(m_path);
  ASSERT_TRUE(lock.Held());
  store.Write("rgbank", Dword(3));
  store.WriteRecord({{"Top", Dword(10)}, {"Left", Dword(20)}});
  store.Write("Top", Dword(11));
  EXPECT_FALSE(store.Flush(50));
  // What waits for the key is one transaction besides the one the writer is
  // trying (if it took the first write already): the record with the newer
  // Top merged into it.
  const auto batches = m_queue.PendingBatches();
  ASSERT_GE(batches.size(), 1u);
  ASSERT_LE(batches.size(), 2u);
  std::map<std::string, RegValue> last;
  for (const RegNamedValue& v : batches.back()) last[v.Name] = v.Value;
  EXPECT_EQ(last["Top"], Dword(11));
  EXPECT_EQ(last["Left"], Dword(20));
  lock.Release();
  ASSERT_TRUE(store.Flush(20000));
  EXPECT_EQ(StoredDword("rgbank"), 3u);
  EXPECT_EQ(StoredDword("Top"), 11u);
  EXPECT_EQ(StoredDword("Left"), 20u);
}

// A write goes to the file that was the store when it was made, even when
// the path changes before the writer gets to it.
TEST_F(SettingsStore, AQueuedWriteKeepsItsFile) {
  TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
  {
    testsupport::SqliteLock lock(m_path);
    store.Write("rgbank", Dword(1));
    testsupport::ScopedRegistry other;
    lock.Release();
    ASSERT_TRUE(store.Flush(20000));
    EXPECT_EQ(StoredDword("rgbank"), 0xFFFFFFFFu) << "nothing in the other store";
  }
  EXPECT_EQ(StoredDword("rgbank"), 1u);
}

// Two players on one store, closing at the same moment, each write their
// record: whatever order the transactions take, the stored record is one
// player's, never a mix.
TEST_F(SettingsStore, RecordsOfTwoProcessesNeverMix) {
  const std::vector<std::string> names = {"Top", "Left", "Loudness", "Light", "Comp", "rgbank"};
  EXPECT_TRUE(testsupport::InChildrenAtOnce(2, [&](int p) {
    bool ok = true;
    for (int round = 0; round < 40; ++round) {
      std::vector<RegNamedValue> record;
      for (const std::string& n : names) record.push_back({n, Dword(static_cast<uint32_t>(p + 1))});
      ok &= RegWriteValues(m_path, HKEY_CURRENT_USER, kKey, record) == RegWriteResult::Written;
    }
    return ok;
  }));
  const uint32_t first = StoredDword(names[0]);
  EXPECT_TRUE(first == 1u || first == 2u);
  for (const std::string& n : names) EXPECT_EQ(StoredDword(n), first) << n;
}

std::vector<char> Bytes(const std::string& path) {
  const std::string s = testsupport::ReadFile(path);
  return {s.begin(), s.end()};
}

// Every kind of store the player may meet at its start: what it reads, what
// it tells the user, and that a store it must not change stays byte for
// byte as it was, whatever the player changes during the run.
TEST_F(SettingsStore, EachKindOfStoreIsNamedAndOnlyOursIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    RegStoreState state;
    bool readsLoudness;
    const char* problem;  // part of what the user is told; "" for nothing
  };
  auto damage = [](const std::string& path) {
    // Cuewell's header, garbage in every page behind it.
    std::string bytes = testsupport::ReadFile(path);
    std::mt19937 rng(3);
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
    testsupport::WriteFile(path, bytes);
  };
  const Case cases[] = {
      {"ours", [](const std::string&) {}, RegStoreState::Usable, true, ""},
      {"newer", [](const std::string& p) { testsupport::ExecOn(p, "PRAGMA user_version=2"); }, RegStoreState::Newer, true,
       "was written by a newer Cuewell"},
      {"foreign",
       [](const std::string& p) {
         fs::remove(p);
         testsupport::ExecOn(p, "PRAGMA application_id=7; CREATE TABLE songs(title TEXT);");
       },
       RegStoreState::Foreign, false, "belongs to another program"},
      {"not a database", [](const std::string& p) { testsupport::WriteFile(p, "running order, Monday\n"); },
       RegStoreState::NotDatabase, false, "is not a settings database"},
      {"damaged", damage, RegStoreState::Damaged, false, "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRegistry registry;
    const RegValue v = Dword(7);
    ASSERT_TRUE(RegWriteValue(HKEY_CURRENT_USER, kKey, "Loudness", v.Type, v.Data.data(), 4));
    // Enough values for the file to have pages beyond the first.
    std::vector<RegNamedValue> filler;
    for (int i = 0; i < 200; ++i) filler.push_back({"v" + std::to_string(i), RegValue{REG_SZ, std::vector<uint8_t>(40, 'a')}});
    ASSERT_EQ(RegWriteValues(registry.Path(), HKEY_CURRENT_USER, "Filler", filler), RegWriteResult::Written);
    c.make(registry.Path());
    const std::vector<char> before = Bytes(registry.Path());
    TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
    EXPECT_EQ(store.State(), c.state);
    EXPECT_EQ(store.Find("Loudness") != nullptr, c.readsLoudness);
    if (*c.problem) {
      EXPECT_NE(store.Problem().find(c.problem), std::string::npos) << store.Problem();
      EXPECT_NE(store.Problem().find(registry.Path()), std::string::npos) << store.Problem();
    } else {
      EXPECT_EQ(store.Problem(), "");
    }
    store.Write("rgbank", Dword(3));
    EXPECT_EQ(*store.Find("rgbank"), Dword(3)) << "the run keeps its changes";
    store.Flush(20000);
    if (c.state != RegStoreState::Usable) {
      EXPECT_EQ(Bytes(registry.Path()), before);
    } else {
      EXPECT_EQ(StoredDword("rgbank"), 3u);
    }
  }
}

TEST_F(SettingsStore, StoresThatCannotBeReachedSaySo) {
  {
    testsupport::TempDir dir;
    // A file where a folder would have to be.
    testsupport::WriteFile(dir.File("plain"), "x");
    setenv("CUEWELL_REGISTRY", dir.File("plain/registry.sqlite").c_str(), 1);
    TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
    EXPECT_EQ(store.State(), RegStoreState::Unreachable);
    EXPECT_NE(store.Problem().find("cannot be created"), std::string::npos) << store.Problem();
    EXPECT_FALSE(store.Saves());
  }
  {
    testsupport::TempDir dir;
    setenv("CUEWELL_REGISTRY", dir.File("new/folder/registry.sqlite").c_str(), 1);
    TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
    EXPECT_EQ(store.State(), RegStoreState::Usable) << "missing, but it can be made";
    store.Write("rgbank", Dword(2));
    ASSERT_TRUE(store.Flush(20000));
    EXPECT_EQ(StoredDword("rgbank"), 2u);
  }
  setenv("CUEWELL_REGISTRY", m_path.c_str(), 1);
  // A rollback-journal store held exclusively cannot even be read now.
  ASSERT_TRUE(testsupport::ExecOn(m_path, "PRAGMA journal_mode=DELETE"));
  testsupport::SqliteLock lock(m_path, "BEGIN EXCLUSIVE; INSERT INTO reg_keys VALUES(2147483649, 'z', '', 'z')");
  ASSERT_TRUE(lock.Held());
  TSettingsStore store(HKEY_CURRENT_USER, kKey, m_queue);
  EXPECT_EQ(store.State(), RegStoreState::Busy);
  EXPECT_NE(store.Problem().find("locked by another program"), std::string::npos);
  EXPECT_TRUE(store.Saves());
}

}  // namespace
