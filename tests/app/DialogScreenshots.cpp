// Pictures of every dialog under every skin, for a person to look at. Runs
// only when CUEWELL_SCREENSHOT_DIR names a folder (under Xvfb: xvfb-run with
// QT_QPA_PLATFORM=xcb); writes dialog-<name>-skinNN.png there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <cstdlib>

#include "AppTestSupport.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uOutfit.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::app;

TEST(DialogScreenshots, EveryDialogUnderEverySkin) {
  const char* dir = std::getenv("CUEWELL_SCREENSHOT_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "set CUEWELL_SCREENSHOT_DIR to take the pictures";
  cuewell::apptest::TestEnvironment settings;
  QDir().mkpath(dir);
  TMMWaveOut device;
  TfHotkeys hotkeys;
  hotkeys.SetHotkey(13, 0x61);  // a number-block key, as the window suggests
  TfDrvOut drvOut(&device);
  TfOutfitSpec outfit;
  TFrmInfo info;
  const std::pair<QWidget*, const char*> windows[] = {
      {&hotkeys, "hotkeys"}, {&drvOut, "drvout"}, {&outfit, "skins"}, {&info, "info"}};
  for (int skin = 0; skin < kSkinCount; ++skin) {
    outfit.SetItemIndex(skin);
    for (const auto& [window, name] : windows) {
      window->show();
      window->raise();
      QApplication::processEvents();
      const QString file = QStringLiteral("%1/dialog-%2-skin%3.png").arg(dir).arg(name).arg(skin + 1, 2, 10, QChar('0'));
      EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
      window->hide();
    }
  }
  qApp->setStyleSheet(QString());
}
