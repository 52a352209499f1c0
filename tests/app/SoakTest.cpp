// Random operator sessions: Play, Stop, bank changes, Load (good and bad
// files) and Clear in a seeded random order while the device runs and carts
// end by themselves. Nothing may crash, hang, leak or leave the device stuck.
// A session is a fixed number of operations, however slow the machine, and
// goes on for at least CUEWELL_SOAK_SECONDS (2 by default; five minutes
// under the sanitizers is
// `CUEWELL_SOAK_SECONDS=300 build-asan/bin/test_app --gtest_filter=Soak.*`).
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cstdlib>
#include <random>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "engine/output/MMWavOut.h"

using namespace cuewell::apptest;

namespace {

TEST(Soak, RandomOperatorSession) {
  TestEnvironment env;
  ModalAnswers answers;
  const QString wave = env.Path("cart.wav");
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "22050", "-c", "1", "-b", "16", wave, "synth", "0.3", "sine", "300"}));
  const QString bad = env.Path("notes.wav");
  {
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("These are the running orders for Monday.\n");
  }
  const char* secondsText = std::getenv("CUEWELL_SOAK_SECONDS");
  const int seconds = secondsText ? std::max(1, std::atoi(secondsText)) : 2;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  cuewell::app::TForm1 form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(WaitUntil([&] { return form.Started(); }));
  // The count of operations never depends on the machine's speed (a loaded
  // machine once managed fewer than a time-bound session asked for).
  constexpr int kOperations = 80;
  QElapsedTimer clock;
  clock.start();
  int operations = 0;
  while (operations < kOperations || clock.elapsed() < seconds * 1000) {
    const int slot = std::uniform_int_distribution<int>(1, 16)(rng);
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0: case 1: case 2: case 3:
        QTest::mouseClick(form.PlayButton(slot), Qt::LeftButton);
        break;
      case 4: case 5:
        QTest::mouseClick(form.StopButton(slot), Qt::LeftButton);
        break;
      case 6:
        QTest::mouseClick(form.rg_bankGroup->button(std::uniform_int_distribution<int>(0, 3)(rng)), Qt::LeftButton);
        break;
      case 7:
        answers.QueueFile(std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? bad : wave);
        QTest::mouseClick(form.LoadButton(slot), Qt::LeftButton);
        break;
      case 8:
        QTest::mouseClick(form.ClearButton(slot), Qt::LeftButton);
        break;
      default:
        // Let the device, the connector and the windows run a little.
        WaitUntil([&] { return false; }, std::uniform_int_distribution<int>(1, 30)(rng));
        break;
    }
    ++operations;
  }
  // Whatever happened, the player still starts and stops a slot at once
  // (slot 1 gets a long cart first, on a real-time device, so that it is
  // still on air when asked).
  env.SetWaveOut("null");
  answers.QueueFile(MakeCart(env, "long.wav"));
  QTest::mouseClick(form.LoadButton(1), Qt::LeftButton);
  QTest::mouseClick(form.PlayButton(1), Qt::LeftButton);
  EXPECT_TRUE(form.OnAir());
  EXPECT_TRUE(form.MMWaveOut1->IsOpen());
  QTest::mouseClick(form.StopButton(1), Qt::LeftButton);
  EXPECT_FALSE(form.MMWaveOut1->IsOpen());
  for (const QString& box : answers.Boxes()) {
    EXPECT_TRUE(box.startsWith("Cuewell: This is not a valid Audiofile\nSlot ") && box.endsWith(": " + bad))
        << box.toStdString();
  }
  EXPECT_GE(operations, kOperations);
  form.close();
}

}  // namespace
