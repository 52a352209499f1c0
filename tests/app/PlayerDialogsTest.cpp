// The player window with its other windows attached as the program does it:
// skins restored at start, the info window's timer, the menu, and hotkeys
// from the editor, with key events sent to the real window.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uOutfit.h"
#include "app/uStartup.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::app;
using namespace cuewell::apptest;

namespace {

QString SkinText(int index) {
  QFile file(SkinFilePath(index));
  return file.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(file.readAll()) : QString();
}

class PlayerDialogs : public ::testing::Test {
 protected:
  PlayerDialogs() {
    // Every slot holds a cart that plays for longer than any test runs.
    m_env.SetWaveOut("null");
    const QString cart = MakeCart(m_env, "cart.wav");
    for (int n = 1; n <= 16; ++n) StoreCart(0, n, cart);
  }
  // Starts the player as main() does, with a short info timer when asked.
  TForm1& Start(int infoMs = 4000) {
    m_info = std::make_unique<TFrmInfo>();
    m_info->show();
    m_form = std::make_unique<TForm1>();
    m_windows = AttachPlayerWindows(*m_form, m_info.get());
    m_form->InfoTimer->setInterval(infoMs);
    m_infoUpBeforeForm = m_info->isVisible();
    m_form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    EXPECT_TRUE(WaitUntil([this] { return m_form->Started(); }));
    return *m_form;
  }
  void Stop() {
    if (m_form) m_form->close();
    m_form.reset();
    m_info.reset();
  }
  void TearDown() override {
    Stop();
    qApp->setStyleSheet(QString());
  }
  int32_t StoredSkin() { return StoredInt("skin", -1); }

  TestEnvironment m_env;
  ModalAnswers m_answers;
  std::unique_ptr<TFrmInfo> m_info;
  bool m_infoUpBeforeForm = false;
  std::unique_ptr<TForm1> m_form;
  TPlayerWindows m_windows;
};

}  // namespace

TEST_F(PlayerDialogs, FirstStartUsesSkin12AndAChosenSkinComesBack) {
  Start();
  EXPECT_EQ(m_windows.Outfit->ItemIndex(), 11);
  EXPECT_EQ(qApp->styleSheet(), SkinText(11));
  EXPECT_EQ(StoredSkin(), 11);

  m_windows.Outfit->Items[0]->click();
  EXPECT_EQ(StoredSkin(), 0);
  Stop();
  qApp->setStyleSheet(QString());

  Start();
  EXPECT_EQ(m_windows.Outfit->ItemIndex(), 0);
  EXPECT_TRUE(m_windows.Outfit->Items[0]->isChecked());
  EXPECT_EQ(qApp->styleSheet(), SkinText(0));
}

TEST_F(PlayerDialogs, AStoredSkinOutOfRangeKeepsTheFirstLook) {
  WriteRegValue(HKEY_CURRENT_USER, kRegistryKey, "skin", TMMVariant(int32_t{99}));
  Start();
  EXPECT_EQ(m_windows.Outfit->ItemIndex(), 11);
  EXPECT_EQ(qApp->styleSheet(), SkinText(11));
  EXPECT_TRUE(m_answers.Boxes().isEmpty());
}

TEST_F(PlayerDialogs, InfoWindowGoesWithTheTimerAndAnEarlyCloseIsHarmless) {
  TForm1& f = Start(50);
  EXPECT_TRUE(m_infoUpBeforeForm);
  ASSERT_TRUE(WaitUntil([&] { return !m_info->isVisible(); }));
  EXPECT_FALSE(f.InfoTimer->isActive());
  // From the menu it stays until its Close.
  f.mnuInfo->trigger();
  EXPECT_TRUE(m_info->isVisible());
  m_info->Button1->click();
  EXPECT_FALSE(m_info->isVisible());
  Stop();

  // Closed by hand before the tick: the tick changes nothing.
  TForm1& g = Start(200);
  m_info->Button1->click();
  EXPECT_FALSE(m_info->isVisible());
  ASSERT_TRUE(WaitUntil([&] { return !g.InfoTimer->isActive(); }));
  EXPECT_FALSE(m_info->isVisible());
  EXPECT_TRUE(m_answers.Boxes().isEmpty());
}

TEST_F(PlayerDialogs, MenuShowsEachWindowWithoutBlocking) {
  TForm1& f = Start();
  f.mnuSkins->trigger();
  EXPECT_TRUE(m_windows.Outfit->isVisible());
  f.mnuHotkeys->trigger();
  EXPECT_TRUE(m_windows.Hotkeys->isVisible());
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(f.MMWaveOut1->IsOpen());
  f.mnuWaveOut->trigger();
  EXPECT_TRUE(m_windows.DrvOut->isVisible());
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  EXPECT_FALSE(m_windows.DrvOut->isModal());
  // The output choice is applied at the next start.
  m_windows.DrvOut->PlayCombo->setCurrentIndex(0);
  m_windows.DrvOut->radioWindow->setChecked(true);
  m_windows.DrvOut->btnOk->click();
  EXPECT_EQ(f.MMWaveOut1->DeviceID(), MapperId);
  Stop();
  TForm1& g = Start();
  EXPECT_EQ(g.MMWaveOut1->DeviceID(), MapperId);
  EXPECT_EQ(g.MMWaveOut1->CallBackMode(), cmWindow);
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("\n").toStdString();
}

TEST_F(PlayerDialogs, EditorAssignmentsFireSlotsFromTheWindow) {
  TForm1& f = Start();
  QWindow* window = f.windowHandle();
  // Escape with nothing playing changes nothing.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(f.PlayingSlot(), 0);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());

  m_windows.Hotkeys->SetHotkey(2, 112);
  m_windows.Hotkeys->SetHotkey(5, 112);
  EXPECT_EQ(m_windows.Hotkeys->Hotkey(2), 0) << "F1 moved on to slot 5";
  QTest::keyClick(window, Qt::Key_F1);
  EXPECT_EQ(f.PlayingSlot(), 5);
  EXPECT_TRUE(f.CaptionIsRed(5));
  EXPECT_FALSE(f.CaptionIsRed(2));
  EXPECT_TRUE(f.PlayButton(5)->property("playing").toBool());

  // A number-block key assigned in the editor plays; the digit row does not.
  m_windows.Hotkeys->HotKey[8]->setFocus();
  QTest::keyClick(m_windows.Hotkeys->HotKey[8], Qt::Key_1, Qt::KeypadModifier);
  EXPECT_EQ(m_windows.Hotkeys->Hotkey(9), 0x61);
  EXPECT_EQ(f.PlayingSlot(), 5);  // typing into the editor played nothing
  f.activateWindow();
  QTest::keyClick(window, Qt::Key_1);
  EXPECT_EQ(f.PlayingSlot(), 5);
  QTest::keyClick(window, Qt::Key_1, Qt::KeypadModifier);
  EXPECT_EQ(f.PlayingSlot(), 9);
}

TEST_F(PlayerDialogs, AKeyForTheFocusedControlStillReachesIt) {
  TForm1& f = Start();
  m_windows.Hotkeys->SetHotkey(1, 0x25);  // Left arrow
  f.TrackBar1->setFocus();
  const int before = f.TrackBar1->value();
  QTest::keyClick(f.TrackBar1, Qt::Key_Left);
  EXPECT_EQ(f.PlayingSlot(), 1);
  EXPECT_LT(f.TrackBar1->value(), before);
}

namespace {

// The program's own run: closing the main window ends it, also while the
// info window is still up from the start or from "About" / "Info". Should
// the run not end, a watchdog ends it with another code, and the test fails.
int RunAndClose(const std::function<void(TForm1&, TPlayerWindows&)>& close) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  return RunPlayer([&](TForm1& form, TPlayerWindows& windows) {
    watchdog.start(60000);
    QTimer::singleShot(0, &form, [&form, &windows, &close] { close(form, windows); });
  });
}

TEST(ProgramRun, ClosingTheMainWindowEndsTheProgramWhateverElseIsUp) {
  TestEnvironment env;
  ModalAnswers answers;
  // In the first four seconds, with the info window of the start up.
  EXPECT_EQ(RunAndClose([](TForm1& form, TPlayerWindows& windows) {
              EXPECT_TRUE(windows.Info->isVisible());
              form.close();
            }),
            0);
  // After About / Info, the info window up again.
  EXPECT_EQ(RunAndClose([](TForm1& form, TPlayerWindows& windows) {
              form.InfoTimer->stop();
              windows.Info->hide();
              form.mnuInfo->trigger();
              EXPECT_TRUE(windows.Info->isVisible());
              form.close();
            }),
            0);
  // By the Close button, with the hotkey editor and the skin chooser open.
  EXPECT_EQ(RunAndClose([](TForm1& form, TPlayerWindows&) {
              form.mnuHotkeys->trigger();
              form.mnuSkins->trigger();
              form.Button2->click();
            }),
            0);
  qApp->setStyleSheet(QString());
  EXPECT_TRUE(answers.Boxes().isEmpty()) << answers.Boxes().join("\n").toStdString();
}

}  // namespace
