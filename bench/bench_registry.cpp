// Cost of the registry value store as the player uses it: settings are read
// at start-up and written on the main thread after user actions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/core/MMUtils.h"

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

void BM_TimeToTextMs(benchmark::State& state) {
  int64_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(TimeToTextMs(t += 37));
}
BENCHMARK(BM_TimeToTextMs);

}  // namespace
