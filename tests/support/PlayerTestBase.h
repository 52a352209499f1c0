#pragma once
// The base of the player core's test fixtures: the main thread is the test's,
// devices are the null one (as fast as the chain delivers) unless a test
// picks another, and the settings store is a private one.
#include <gtest/gtest.h>

#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"
#include "platform/WaveOut.h"
#include "support/TempDir.h"

namespace testsupport {

class PlayerTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    cuewell::platform::SetMainThread();
    cuewell::platform::SetWaveOutBackend("null:fast");
  }
  void TearDown() override {
    cuewell::platform::SetWaveOutBackend("");
    cuewell::platform::ProcessMessages();
    // What the players queued reaches the store before its folder goes: a
    // write left for a removed folder would keep the next test's flush from
    // ever completing.
    EXPECT_TRUE(cuewell::platform::RegWriteQueue().Flush(20000));
  }

  ScopedRegistry m_registry;
};

}  // namespace testsupport
