// Makes the README's picture of the player window: a bank with carts, the
// lights on and one slot playing. Runs only when CUEWELL_SCREENSHOT_DIR names
// the folder for the PNG (`make screenshots`, under Xvfb).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::apptest;

namespace {

TEST(Screenshot, PlayerWindowWhilePlaying) {
  const char* dir = std::getenv("CUEWELL_SCREENSHOT_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "CUEWELL_SCREENSHOT_DIR is not set";
  TestEnvironment env;
  env.SetWaveOut("null");
  const char* carts[] = {"Station ID.wav", "News Intro.wav", "Traffic Bed.wav", "Weather.wav",
                         "Jingle Morning.wav", "Sweeper 1.wav", "Ad Break In.wav", "Ad Break Out.wav",
                         "Sports Bed.wav", "Top of Hour.wav"};
  int slot = 1;
  for (const char* name : carts) {
    const QString file = env.Path(name);
    ASSERT_TRUE(RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "75", "pinknoise",
                                "tremolo", "3", "60", "vol", "0.5"}));
    WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, cuewell::app::SlotValueName(0, slot),
                  file.toStdString());
    slot += slot == 4 ? 2 : 1;  // leave slot 5 empty
  }
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Light", true);

  cuewell::app::TForm1 form;
  form.move(0, 0);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::mouseClick(form.PlayButton(3), Qt::LeftButton);
  ASSERT_TRUE(form.MMWaveOut1->IsOpen());
  // Let the meters and the clock run for a while of real play.
  QElapsedTimer played;
  played.start();
  WaitUntil([&] { return played.elapsed() > 1500; });
  const QString path = QDir(QString::fromLocal8Bit(dir)).filePath("player-window.png");
  ASSERT_TRUE(form.grab().save(path));
  form.MMWaveOut1->Close();
  form.close();
}

}  // namespace
