#pragma once
// Message boxes raised from engine code. The program sets a hook that shows a
// Qt message box; tools and tests keep the default, which prints
// "caption: text" to stderr.
#include <functional>
#include <string>

namespace cuewell::platform {

using MessageBoxHook = std::function<void(const std::string& caption, const std::string& text)>;

// Any thread; the hook runs on the calling thread (a Qt hook has to bring the
// box to the main thread itself). An empty hook restores the default.
void SetMessageBoxHook(MessageBoxHook hook);
// Shows the box through the hook and returns when it has been dismissed.
void ShowMessageBox(const std::string& caption, const std::string& text);

}  // namespace cuewell::platform
