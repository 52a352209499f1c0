// Cost of the registry value store as the player uses it: settings are read
// at start-up and written on the main thread after user actions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "engine/core/MMUtils.h"
#include "platform/RegWriteQueue.h"
#include "platform/SettingsStore.h"

namespace {

class TempRegistry {
 public:
  TempRegistry() {
    char pattern[] = "/tmp/cuewell-bench-reg-XXXXXX";
    if (mkdtemp(pattern)) m_dir = pattern;
    setenv("CUEWELL_REGISTRY", (m_dir + "/registry.sqlite").c_str(), 1);
  }
  ~TempRegistry() {
    unsetenv("CUEWELL_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

 private:
  std::string m_dir;
};

void BM_RegistryRead(benchmark::State& state) {
  TempRegistry reg;
  for (int i = 0; i < 64; ++i)
    WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Slot" + std::to_string(i), TMMVariant("/music/x.mp3"));
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Slot" + std::to_string(i++ % 64), TMMVariant("")));
  }
}
BENCHMARK(BM_RegistryRead);

void BM_RegistryWrite(benchmark::State& state) {
  TempRegistry reg;
  int i = 0;
  for (auto _ : state) WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Volume", TMMVariant(int32_t{i++}));
}
BENCHMARK(BM_RegistryWrite);

// Another program holds the store's write lock (a second player writing, a
// backup reading it exclusively): what one choice costs the thread that
// makes it. Written straight into the store it waits for the lock's busy
// timeout; through the player's settings and their queue it returns at once.
void ChoiceWhileLocked(benchmark::State& state, bool queued) {
  TempRegistry reg;
  WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "rgbank", TMMVariant(int32_t{0}));
  cuewell::platform::TRegWriteQueue queue;
  cuewell::platform::TSettingsStore store(HKEY_CURRENT_USER, "Quillworks\\Cartola", queue);
  sqlite3* other = nullptr;
  sqlite3_open(cuewell::platform::RegistryPath().c_str(), &other);
  sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  int32_t bank = 0;
  for (auto _ : state) {
    bank = (bank + 1) % 4;
    if (queued) {
      store.Write("rgbank", RegValueOf(TMMVariant(bank)));
    } else {
      WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "rgbank", TMMVariant(bank));
    }
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  queue.Flush(10000);
}
void BM_ChoiceWhileLockedDirect(benchmark::State& state) { ChoiceWhileLocked(state, false); }
void BM_ChoiceWhileLockedQueued(benchmark::State& state) { ChoiceWhileLocked(state, true); }
BENCHMARK(BM_ChoiceWhileLockedDirect)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChoiceWhileLockedQueued)->Unit(benchmark::kMicrosecond);

void BM_TimeToTextMs(benchmark::State& state) {
  int64_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(TimeToTextMs(t += 37));
}
BENCHMARK(BM_TimeToTextMs);

}  // namespace
