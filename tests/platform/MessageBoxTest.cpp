/*
 * ShowMessageBox writes "caption: text" and a newline to stderr, unless a hook is set, which then
 * gets caption and text instead and nothing is printed.
 */
#include "platform/MessageBox.h"

#include <gtest/gtest.h>

#include <string>

namespace cp = cuewell::platform;

namespace {

TEST(MessageBox, GoesToTheHookOrToStderr) {
  ::testing::internal::CaptureStderr();
  cp::ShowMessageBox("TMMHiTimer", "This is currently only supported under Windows 95");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TMMHiTimer: This is currently only supported under Windows 95\n");

  std::string shown;
  cp::SetMessageBoxHook([&](const std::string& caption, const std::string& text) { shown = caption + "|" + text; });
  ::testing::internal::CaptureStderr();
  cp::ShowMessageBox("Error", "Invalid WaveFormat");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shown, "Error|Invalid WaveFormat");

  // Clearing the hook with nullptr sends messages back to stderr.
  cp::SetMessageBoxHook(nullptr);
  ::testing::internal::CaptureStderr();
  cp::ShowMessageBox("a", "b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a: b\n");
}

}  // namespace
