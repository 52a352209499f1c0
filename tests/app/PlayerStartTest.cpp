// The player's start and its settings store under hostile conditions: a
// stored device that is gone, a pipe among the carts, a place off every
// screen, a store that is busy, damaged or another program's; and every
// choice kept the moment it is made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/WindowPlacement.h"
#include "app/uDrvOut.h"
#include "engine/output/MMWavOut.h"
#include "engine/sources/MMAudio.h"
#include "platform/RegWriteQueue.h"
#include "support/SqliteTools.h"
#include "support/TempDir.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;
namespace cp = cuewell::platform;

namespace {

class PlayerStart : public PlayerTest {};

// A device that was unplugged or renumbered since it was chosen: the player
// starts on the default device, says so once, plays, and the preferences
// show the real list.
TEST_F(PlayerStart, AStoredDeviceThatIsGoneGivesWayToTheDefaultDevice) {
  m_env.SetWaveOut("null");
  StoreCart(0, 1, MakeCart(m_env, "cart.wav"));
  for (int stored : {1, 7, 999, -7, -2}) {
    SCOPED_TRACE(stored);
    WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "DeviceID out", int32_t{stored});
    TForm1& f = Start();
    ASSERT_LT(stored, f.MMWaveOut1->NumDevs() == 1 ? 1000 : -1) << "the null output has one device";
    EXPECT_EQ(f.MMWaveOut1->DeviceID(), MapperId);
    ASSERT_EQ(m_answers.Boxes().size(), 1);
    const QString box = m_answers.Boxes()[0];
    EXPECT_TRUE(box.contains(QStringLiteral("output device %1 ").arg(stored))) << box.toStdString();
    EXPECT_TRUE(box.contains(QString::fromStdString(TMMWaveOut::WaveOutDeviceName(MapperId)))) << box.toStdString();
    QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
    EXPECT_TRUE(f.MMWaveOut1->IsOpen());
    EXPECT_EQ(m_answers.Boxes().size(), 1) << "Play works, nothing more is said";
    f.CloseOutput();
    cuewell::app::TfDrvOut prefs(f.MMWaveOut1);
    prefs.LoadFromDevice();
    EXPECT_EQ(prefs.PlayCombo->count(), f.MMWaveOut1->NumDevs() + 1);
    EXPECT_EQ(prefs.PlayCombo->currentIndex(), 0);
    // The choice stays stored, for the day the device is back.
    EXPECT_EQ(StoredInt("DeviceID out"), stored);
    m_form->close();
    m_form.reset();
    m_answers.ClearBoxes();
  }
}

// A named pipe among the stored carts: the window comes up (an open for
// reading would have waited for a writer for ever), the slot is named.
TEST_F(PlayerStart, APipeAmongTheCartsNeitherHangsTheStartNorPlays) {
  const std::string pipe = m_env.PathStd("pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const QString cart = MakeCart(m_env, "cart.wav", 1);
  StoreCart(0, 3, QString::fromStdString(pipe));
  StoreCart(0, 4, cart);
  // Should the start block on the pipe after all, a writer ends the wait
  // and the test fails, instead of hanging.
  std::atomic<bool> shown{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !shown; ++i) usleep(100000);
    if (shown) return;
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  TForm1& f = Start();
  shown = true;
  watchdog.join();
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_EQ(m_answers.Boxes()[0], "Cuewell: This is not a valid Audiofile: it is a named pipe, not a file\nSlot 3, Bank A: " +
                                      QString::fromStdString(pipe));
  EXPECT_TRUE(f.MMAudioFile(3)->IsEmpty());
  EXPECT_FALSE(f.MMAudioFile(4)->IsEmpty()) << "the other slots are restored";
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_EQ(m_answers.Boxes().size(), 2);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
}

// A place stored on a larger or another screen: the window comes back whole
// on the screen there is.
TEST_F(PlayerStart, AStoredPlaceOffTheScreenComesBackOnIt) {
  const QRect area = QApplication::primaryScreen()->availableGeometry();
  for (const QPoint stored : {QPoint(1239, 789), QPoint(-900, 40), QPoint(300, -400), QPoint(5000, 5000)}) {
    SCOPED_TRACE(stored.x());
    WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Left", int32_t{stored.x()});
    WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Top", int32_t{stored.y()});
    TForm1& f = Start();
    EXPECT_TRUE(area.contains(f.frameGeometry())) << f.frameGeometry().x() << "," << f.frameGeometry().y();
    m_form->close();
    m_form.reset();
  }
}

TEST(WindowPlacement, AWindowEndsWhollyOnTheScreenItMostlyLiesOn) {
  using cuewell::app::PlaceOnScreens;
  using cuewell::app::TMargins;
  using cuewell::app::TRect;
  const std::vector<TRect> one = {{0, 0, 1280, 800}};
  const std::vector<TRect> two = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  const TMargins frame{1, 20, 1, 1};
  struct Case {
    TRect client;
    std::vector<TRect> screens;
    TRect placed;
  };
  const Case cases[] = {
      {{200, 100, 1024, 650}, one, {200, 100, 1024, 650}},    // on the screen: stays
      {{1239, 789, 1024, 650}, one, {255, 149, 1024, 650}},   // 41 x 11 px showed
      {{128, 4, 1024, 650}, one, {128, 20, 1024, 650}},       // title bar above the top
      {{-2000, -2000, 1024, 650}, one, {1, 20, 1024, 650}},   // on no screen: the first
      {{1500, 100, 1024, 650}, two, {1500, 100, 1024, 650}},  // on the second screen
      {{2800, 500, 1024, 650}, two, {2175, 429, 1024, 650}},  // off its right and bottom
      {{100, 100, 1024, 900}, one, {100, 20, 1024, 900}},     // taller than the screen: top kept
      {{100, 100, 1024, 650}, {}, {100, 100, 1024, 650}},     // no screens known
  };
  for (const Case& c : cases) {
    const TRect got = PlaceOnScreens(c.client, frame, c.screens);
    EXPECT_EQ(got, c.placed) << c.client.Left << "," << c.client.Top << " -> " << got.Left << "," << got.Top;
  }
}

// Every choice is in the store as soon as it is made: a crash (or kill -9)
// loses none of them.
TEST_F(PlayerStart, EveryChoiceIsStoredWhenItIsMade) {
  TForm1& f = Start();
  QTest::mouseClick(f.rg_bankGroup->button(2), Qt::LeftButton);
  f.TrackBar1->setValue(5000);
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  QTest::mouseClick(f.chb_comp, Qt::LeftButton);
  f.move(150, 90);
  // Read from the file while the window is still up.
  EXPECT_EQ(StoredInt("rgbank"), 2);
  EXPECT_EQ(StoredInt("Loudness"), 5000);
  EXPECT_EQ(StoredInt("Light"), 1);
  EXPECT_EQ(StoredInt("Comp"), 0);
  EXPECT_EQ(StoredInt("Left"), f.geometry().x());
  EXPECT_EQ(StoredInt("Top"), f.geometry().y());
}

// Another program holds the store locked: the window goes on at once, keeps
// every choice, and the store gets them once it is free. The close writes
// the player's record as one transaction.
TEST_F(PlayerStart, ABusyStoreHoldsNothingUpAndLosesNothing) {
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Loudness", int32_t{1000});
  TForm1& f = Start();
  cp::TRegWriteQueue& queue = cp::RegWriteQueue();
  ASSERT_TRUE(queue.Flush(20000));
  testsupport::SqliteLock lock(m_env.PathStd("registry.sqlite"));
  ASSERT_TRUE(lock.Held());
  QTest::mouseClick(f.rg_bankGroup->button(3), Qt::LeftButton);
  f.TrackBar1->setValue(7000);
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  f.close();
  EXPECT_FALSE(queue.Flush(100)) << "nothing could be written yet";
  // The close's record waits whole, as one transaction (with the choices
  // made after the one the writer is trying now).
  const auto batches = queue.PendingBatches();
  ASSERT_GE(batches.size(), 1u);
  ASSERT_LE(batches.size(), 2u);
  std::vector<std::string> names;
  for (const cp::RegNamedValue& v : batches.back()) names.push_back(v.Name);
  for (const char* name : {"rgbank", "Loudness", "Light", "Top", "Left", "Comp"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  lock.Release();
  m_form.reset();
  EXPECT_EQ(StoredInt("rgbank"), 3);
  EXPECT_EQ(StoredInt("Loudness"), 7000);
  EXPECT_EQ(StoredInt("Light"), 1);
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("\n").toStdString();
}

// Another program's file at the store's path (or a damaged one of ours):
// told once, in the window, never on stderr, and the file stays exactly as
// it was whatever is chosen during the run.
TEST_F(PlayerStart, AForeignOrDamagedStoreIsToldOnceAndLeftAsItIs) {
  const std::string path = m_env.PathStd("registry.sqlite");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* told;
  };
  const Case cases[] = {
      {"foreign", [&] { testsupport::ExecOn(path, "PRAGMA application_id=7; CREATE TABLE songs(title TEXT);"); },
       "belongs to another program"},
      {"damaged",
       [&] {
         std::vector<cp::RegNamedValue> filler;
         for (int i = 0; i < 200; ++i)
           filler.push_back({"v" + std::to_string(i), cp::RegValue{cp::REG_SZ, std::vector<uint8_t>(40, 'a')}});
         cp::RegWriteValues(path, HKEY_CURRENT_USER, "Filler", filler);
         std::string bytes = testsupport::ReadFile(path);
         for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         testsupport::WriteFile(path, bytes);
       },
       "is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    c.make();
    const std::string before = testsupport::ReadFile(path);
    testing::internal::CaptureStderr();
    TForm1& f = Start();
    QTest::mouseClick(f.rg_bankGroup->button(2), Qt::LeftButton);
    QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
    EXPECT_EQ(f.CurrentBank(), 2) << "the run keeps its choices";
    m_form->close();
    m_form.reset();
    FlushSettings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(m_answers.Boxes().size(), 1);
    EXPECT_TRUE(m_answers.Boxes()[0].contains(c.told)) << m_answers.Boxes()[0].toStdString();
    EXPECT_TRUE(m_answers.Boxes()[0].contains(QString::fromStdString(path)));
    EXPECT_EQ(testsupport::ReadFile(path), before);
    m_answers.ClearBoxes();
  }
}

}  // namespace
