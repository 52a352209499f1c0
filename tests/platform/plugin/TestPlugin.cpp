// A tiny library that the platform tests load by its Windows name, the way
// the player loads its plug-ins. It counts its calls, so a test can tell
// whether two loads share one instance.
#include <atomic>

namespace {
std::atomic<int> g_calls{0};
}

extern "C" __attribute__((visibility("default"))) int cuewell_test_plugin_answer() {
  ++g_calls;
  return 42;
}

extern "C" __attribute__((visibility("default"))) int cuewell_test_plugin_calls() { return g_calls.load(); }
