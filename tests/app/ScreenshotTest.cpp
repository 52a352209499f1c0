// Pictures of the player for a person to look at: the README's picture (a
// bank with carts, the lights on and one slot playing, in the first-start
// skin), then the same window under each of the fourteen skins. Runs only when
// CUEWELL_SCREENSHOT_DIR names the folder for the PNGs (`make screenshots`,
// under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/uOutfit.h"
#include "app/uStartup.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::apptest;

namespace {

// Ten carts in bank A (slot 5 left empty) and the lights on.
void StoreCarts(TestEnvironment& env) {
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
    slot += slot == 4 ? 2 : 1;
  }
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Light", true);
}

// Shows the window with its other windows attached and plays slot 3 for a
// moment of real play, so the meters and the clock move.
void ShowPlaying(cuewell::app::TForm1& form, cuewell::app::TPlayerWindows& windows) {
  windows = cuewell::app::AttachPlayerWindows(form, nullptr);
  form.move(0, 0);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(WaitUntil([&] { return form.Started(); }));
  QTest::mouseClick(form.PlayButton(3), Qt::LeftButton);
  ASSERT_TRUE(form.MMWaveOut1->IsOpen());
  QElapsedTimer played;
  played.start();
  WaitUntil([&] { return played.elapsed() > 1500; });
}

const char* ScreenshotDir() {
  const char* dir = std::getenv("CUEWELL_SCREENSHOT_DIR");
  return dir && *dir ? dir : nullptr;
}

TEST(Screenshot, PlayerWindowWhilePlaying) {
  const char* dir = ScreenshotDir();
  if (!dir) GTEST_SKIP() << "CUEWELL_SCREENSHOT_DIR is not set";
  TestEnvironment env;
  env.SetWaveOut("null");
  StoreCarts(env);
  cuewell::app::TForm1 form;
  cuewell::app::TPlayerWindows windows;
  ShowPlaying(form, windows);
  const QDir folder(QString::fromLocal8Bit(dir));
  ASSERT_TRUE(form.grab().save(folder.filePath("player-window.png")));
  for (int skin = 0; skin < cuewell::app::kSkinCount; ++skin) {
    windows.Outfit->SetItemIndex(skin);
    QApplication::processEvents();
    const QString path = folder.filePath(QStringLiteral("player-skin%1.png").arg(skin + 1, 2, 10, QChar('0')));
    EXPECT_TRUE(form.grab().save(path)) << path.toStdString();
  }
  form.MMWaveOut1->Close();
  form.close();
  qApp->setStyleSheet(QString());
}

}  // namespace
