// Pictures of the operator's view for a person to look at: the window at
// 75%, 100% and 150% while a cart plays, and in a cart's last 10 s, under
// three skins. Runs only when CUEWELL_SCREENSHOT_DIR names the folder for the
// PNGs (`make screenshots`, under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>
#include <cstdlib>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/WindowScale.h"
#include "app/uOutfit.h"
#include "app/uStartup.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::apptest;

namespace {

// Waits while the cart plays, so meters, lights and clocks move.
void PlayFor(int ms) {
  // Measures real elapsed time and lets WaitUntil run the event loop meanwhile, so the window
  // repaints rather than sleeping unresponsive.
  QElapsedTimer played;
  played.start();
  WaitUntil([&] { return played.elapsed() > ms; });
}

TEST(Screenshot, OperatorViewScaledAndInACartsLastSeconds) {
  const char* dir = std::getenv("CUEWELL_SCREENSHOT_DIR");
  // A missing or empty variable skips the test, so ordinary test runs write no pictures.
  if (!dir || !*dir) GTEST_SKIP() << "CUEWELL_SCREENSHOT_DIR is not set";
  const QDir folder(QString::fromLocal8Bit(dir));
  TestEnvironment env;
  env.SetWaveOut("null");
  const char* carts[] = {"Station Imaging Package Morning Drive.wav",
                         "News Intro.wav",
                         "Traffic Bed.wav",
                         "Weather.wav",
                         "Jingle Morning.wav",
                         "Sweeper 1.wav",
                         "Ad Break In.wav"};
  // Slots go 1, 2, 3, 4, then 6, 7, 8, leaving slot 5 empty in the picture; each cart lasts 20 + 9
  // × slot seconds, so Traffic Bed in slot 3 is 47 s long.
  int slot = 1;
  for (const char* name : carts) {
    const QString file = env.Path(name);
    ASSERT_TRUE(RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth",
                                QString::number(20 + 9 * slot), "pinknoise", "tremolo", "3", "60", "vol", "0.5"}));
    StoreCart(0, slot, file);
    slot += slot == 4 ? 2 : 1;
  }
  // With the lights on, the window sizes below are asked for with WindowSizeFor(width, true) to
  // match.
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Light", true);
  cuewell::app::TForm1 form;
  cuewell::app::TPlayerWindows windows = cuewell::app::AttachPlayerWindows(form, nullptr);
  form.move(0, 0);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(WaitUntil([&] { return form.Started(); }));
  const std::string traffic = form.SlotFile(3);
  const int32_t length = form.Player().CartInfo(3).LengthMs;
  // Skin indexes paired with the names used in the PNG file names.
  const std::pair<int, const char*> skins[] = {{11, "on-air"}, {4, "daylight"}, {8, "contrast-dark"}};
  for (const auto& [skin, skinName] : skins) {
    windows.Outfit->SetItemIndex(skin);
    // Starts slot 3 twelve seconds in, so the meters and countdown show a cart well under way.
    form.Player().PlayFile(3, traffic, 12000);
    for (const auto& [percent, width] : {std::pair{75, 768}, std::pair{100, 1024}, std::pair{150, 1536}}) {
      form.resize(cuewell::app::WindowSizeFor(width, true));
      PlayFor(600);
      const QString path = folder.filePath(QStringLiteral("operator-%1-%2.png").arg(skinName).arg(percent));
      EXPECT_TRUE(form.grab().save(path)) << path.toStdString();
    }
    form.resize(cuewell::app::WindowSizeFor(1024, true));
    // From 8 s before the end plus 1.2 s of play, about 6.8 s remain: inside the last ten seconds,
    // but not yet in the last three.
    form.Player().PlayFile(3, traffic, length - 8000);
    PlayFor(1200);
    const QString path = folder.filePath(QStringLiteral("operator-%1-last-seconds.png").arg(skinName));
    EXPECT_TRUE(form.grab().save(path)) << path.toStdString();
    form.CloseOutput();
  }
  form.close();
  // Clears the skin's application-wide style sheet so it does not reach later tests in the same
  // process.
  qApp->setStyleSheet(QString());
}

}  // namespace
