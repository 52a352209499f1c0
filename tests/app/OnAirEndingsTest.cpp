// The three ways the operator ends a cart on air, recorded by the file:
// device in real time: Stop, Escape and another cart replacing it. Each stops
// at once without a click: no step in what is heard is larger than the carts'
// own largest.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "engine/output/MMWavOut.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;

namespace {

// The largest step between neighbouring frames of the left channel; the end
// of the recording counts as silence after it.
int LargestStep(const std::vector<int16_t>& stereo) {
  int step = 0;
  const size_t frames = stereo.size() / 2;
  for (size_t k = 1; k <= frames; ++k) {
    const int next = k < frames ? stereo[2 * k] : 0;
    step = std::max(step, std::abs(next - stereo[2 * (k - 1)]));
  }
  return step;
}

}  // namespace

TEST(OnAirEndings, StopEscapeAndReplacementNeverClick) {
  TestEnvironment env;
  ModalAnswers answers;
  auto form = std::make_unique<TForm1>();
  TForm1& f = *form;
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  if (f.chb_comp->isChecked()) QTest::mouseClick(f.chb_comp, Qt::LeftButton);  // the plug-in off
  // Low tones: a cut anywhere but near a zero crossing is a step many times
  // their own.
  const QString a = env.Path("a.wav"), b = env.Path("b.wav");
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", a, "synth", "5", "sine", "220", "vol", "0.25"}));
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", b, "synth", "5", "sine", "330", "vol", "0.2"}));
  const int toneStep = std::max(LargestStep(ToolSamples("sox", {a, "-t", "raw", "-e", "signed", "-b", "16", "-"})),
                                LargestStep(ToolSamples("sox", {b, "-t", "raw", "-e", "signed", "-b", "16", "-"})));
  for (const QString& file : {a, b}) {
    answers.QueueFile(file);
    QTest::mouseClick(f.LoadButton(file == a ? 1 : 2), Qt::LeftButton);
  }
  for (const char* ending : {"stop", "escape", "replace"}) {
    SCOPED_TRACE(ending);
    const QString out = env.Path(QString(ending) + ".wav");
    env.SetWaveOut("file:" + out.toStdString());
    QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
    // Some way into the cart (the position counts bytes), in the middle of
    // a buffer.
    ASSERT_TRUE(WaitUntil([&] { return f.MMWaveOut1->GetPosition() > 30000; }));
    if (std::string(ending) == "stop") {
      QTest::mouseClick(f.StopButton(1), Qt::LeftButton);
    } else if (std::string(ending) == "escape") {
      QTest::keyClick(&f, Qt::Key_Escape);
      // Escape is the window's own key only while "Hotkeys" is on.
      if (!f.cb_hotkey->isChecked()) f.CloseOutput();
    } else {
      QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
      ASSERT_TRUE(WaitUntil([&] { return f.MMWaveOut1->GetPosition() > 15000; }));
      QTest::mouseClick(f.StopButton(2), Qt::LeftButton);
    }
    EXPECT_FALSE(f.MMWaveOut1->IsOpen());
    const std::vector<int16_t> heard = ToolSamples("sox", {out, "-t", "raw", "-e", "signed", "-b", "16", "-"});
    ASSERT_GT(heard.size(), 30000u / 2);
    // One LSB more at most: the fade's rounding.
    EXPECT_LE(LargestStep(heard), toneStep + 1);
  }
  EXPECT_TRUE(answers.Boxes().isEmpty()) << answers.Boxes().join("; ").toStdString();
  f.close();
}
