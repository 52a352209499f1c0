#include "platform/MessageBox.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace cuewell::platform {

namespace {

std::mutex g_hookMutex;
std::shared_ptr<const MessageBoxHook> g_hook;

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) {
  auto h = hook ? std::make_shared<const MessageBoxHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(g_hookMutex);
  g_hook = std::move(h);
}

void ShowMessageBox(const std::string& caption, const std::string& text) {
  std::shared_ptr<const MessageBoxHook> hook;
  {
    std::lock_guard lk(g_hookMutex);
    hook = g_hook;
  }
  // Called without the lock: a box is modal and may run for a long time.
  if (hook) {
    (*hook)(caption, text);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace cuewell::platform
