// The player window playing real files to the file: device: what is heard
// is compared sample for sample with an independent decode (sox, mpg123).
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <algorithm>
#include <memory>

#include "AppTestSupport.h"
#include "app/QtDIBView.h"
#include "app/Unit1.h"
#include "display/MMConect.h"
#include "display/MMLevel.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;

namespace {

// Frames of the 1 ms ramp from silence at the start of every delivery (44.1
// frames at 44100 Hz), rounded up.
constexpr size_t kRampFrames = 45;

class Playback : public PlayerTest {
 protected:
  // A 16-bit stereo 44100 Hz WAVE file made by sox with the given synth.
  QString Wave(const QString& name, const QStringList& synth) {
    const QString file = m_env.Path(name);
    EXPECT_TRUE(RunTool("sox", QStringList{"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth"} + synth));
    return file;
  }
  std::vector<int16_t> SoxSamples(const QString& file) {
    return ToolSamples("sox", {file, "-t", "raw", "-e", "signed", "-b", "16", "-"});
  }
  void LoadSlot(int slot, const QString& file) {
    m_answers.QueueFile(file);
    QTest::mouseClick(m_form->LoadButton(slot), Qt::LeftButton);
  }
  // Plays the slot to a file of its own and waits for the cart's end: all of
  // its data heard, the slot shown as not playing, the output closed.
  QString PlayHeard(int slot, const QString& outName) {
    const QString out = m_env.Path(outName);
    m_env.SetWaveOut("file:" + out.toStdString());
    QTest::mouseClick(m_form->PlayButton(slot), Qt::LeftButton);
    EXPECT_TRUE(m_form->OnAir());
    EXPECT_TRUE(WaitUntil([&] { return !m_form->OnAir(); }));
    EXPECT_FALSE(m_form->MMWaveOut1->IsOpen());
    EXPECT_FALSE(m_form->CaptionIsRed(slot));
    return out;
  }
  // The heard samples once the device is closed (its file is complete then).
  std::vector<int16_t> Heard(const QString& out) { return SoxSamples(out); }

};

// Sample i of heard equals sample i of expected for every i after the ramp.
::testing::AssertionResult EqualAfterRamp(const std::vector<int16_t>& heard, const std::vector<int16_t>& expected) {
  if (expected.size() <= kRampFrames * 2) return ::testing::AssertionFailure() << "nothing to compare";
  if (heard.size() < expected.size()) {
    return ::testing::AssertionFailure() << "heard " << heard.size() << " samples of " << expected.size();
  }
  for (size_t i = kRampFrames * 2; i < expected.size(); ++i) {
    if (heard[i] != expected[i]) {
      return ::testing::AssertionFailure() << "sample " << i << ": heard " << heard[i] << ", file " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Playback, WaveAndMp3SlotsPlayTheirFilesExactlyAtUnity) {
  TForm1& f = Start();
  QTest::mouseClick(f.chb_comp, Qt::LeftButton);  // the plug-in off
  ASSERT_FALSE(f.DSPPlugin->Enabled());
  const QString wave = Wave("cart.wav", {"0.6", "sine", "440", "sine", "660", "vol", "0.7"});
  const std::vector<int16_t> waveSamples = SoxSamples(wave);
  LoadSlot(3, wave);
  ASSERT_EQ(f.PlayButton(3)->text(), "cart.wav");
  EXPECT_EQ(f.ProgressBar(3)->maximum(), 600);
  const QString out = PlayHeard(3, "heard-wave.wav");
  QTest::mouseClick(f.StopButton(3), Qt::LeftButton);
  const std::vector<int16_t> heard = Heard(out);
  EXPECT_TRUE(EqualAfterRamp(heard, waveSamples));
  // The ramp rises from silence.
  EXPECT_EQ(heard[0], 0);

  const QString mp3 = m_env.Path("cart.mp3");
  ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "160", wave, mp3}));
  const std::vector<int16_t> mp3Samples = ToolSamples("mpg123", {"-q", "-s", mp3});
  ASSERT_FALSE(mp3Samples.empty());
  LoadSlot(6, mp3);
  const QString outMp3 = PlayHeard(6, "heard-mp3.wav");
  QTest::mouseClick(f.StopButton(6), Qt::LeftButton);
  EXPECT_TRUE(EqualAfterRamp(Heard(outMp3), mp3Samples));
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
}

TEST_F(Playback, PlayingAnotherSlotEmptiesTheFirstAndOnlyTheNewOneIsHeard) {
  TForm1& f = Start();
  QTest::mouseClick(f.chb_comp, Qt::LeftButton);
  const QString longCart = Wave("long.wav", {"5", "sine", "300"});
  const QString shortCart = Wave("short.wav", {"0.4", "square", "880", "vol", "0.5"});
  LoadSlot(1, longCart);
  LoadSlot(3, shortCart);
  m_env.SetWaveOut("file:" + m_env.PathStd("first.wav"));
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return f.MMWaveOut1->GetPosition() > 44100; }));  // a quarter second heard
  EXPECT_TRUE(f.CaptionIsRed(1));

  const std::vector<int16_t> expected = SoxSamples(shortCart);
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_TRUE(f.MMAudioFile(1)->FileName().empty());
  EXPECT_TRUE(f.MMAudioFile(1)->IsEmpty());
  EXPECT_FALSE(f.CaptionIsRed(1));
  EXPECT_TRUE(f.CaptionIsRed(3));
  EXPECT_EQ(f.PlayButton(1)->text(), "long.wav");
  const QString out = PlayHeard(3, "second.wav");
  QTest::mouseClick(f.StopButton(3), Qt::LeftButton);
  EXPECT_TRUE(EqualAfterRamp(Heard(out), expected));
}

TEST_F(Playback, StoredLoudnessZeroIsSilentFromTheFirstSample) {
  const QString cart = Wave("cart.wav", {"0.4", "sine", "500"});
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Loudness", int32_t{0});
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "0File2", cart.toStdString());
  TForm1& f = Start();
  EXPECT_EQ(f.TrackBar1->value(), 0);
  const QString out = PlayHeard(2, "silent.wav");
  QTest::mouseClick(f.StopButton(2), Qt::LeftButton);
  const std::vector<int16_t> heard = Heard(out);
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(Playback, TheMeterFollowsThePlayingSlot) {
  TForm1& f = Start();
  // A level that keeps changing, so the meters keep drawing.
  const QString cart = Wave("cart.wav", {"20", "pinknoise", "tremolo", "5", "90"});
  LoadSlot(1, cart);
  LoadSlot(3, cart);
  EXPECT_EQ(f.MMConnector1->Level(1), f.MMLevel(1));
  m_env.SetWaveOut("null");
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return f.MMLevel(1)->Value() > 0 && f.MMLevel(17)->Value() > 0; }));
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_EQ(f.MMConnector1->Level(1), f.MMLevel(3));
  const int64_t slot1Frames = f.LevelView(1)->Presents();
  const int64_t slot3Frames = f.LevelView(3)->Presents();
  ASSERT_TRUE(WaitUntil([&] { return f.LevelView(3)->Presents() > slot3Frames + 20; }));
  // The meter of slot 1 keeps its last picture.
  EXPECT_EQ(f.LevelView(1)->Presents(), slot1Frames);
  // The trigger moves slot 3's progress bar and the time display.
  ASSERT_TRUE(WaitUntil([&] { return f.ProgressBar(3)->value() > 500; }));
  EXPECT_NE(f.Label1->text(), "0:00.000");
  QTest::mouseClick(f.StopButton(3), Qt::LeftButton);
}

TEST_F(Playback, TimeDisplayShowsThePlayingSourcesPosition) {
  TForm1& f = Start();
  const QString cart = m_env.Path("long.wav");
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "8", cart, "synth", "61", "sine", "100"}));
  LoadSlot(2, cart);
  m_env.SetWaveOut("null");
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  // Escape closes the device but leaves the slot as it is.
  QTest::keyClick(f.windowHandle(), Qt::Key_Escape);
  ASSERT_FALSE(f.MMWaveOut1->IsOpen());
  const std::pair<int32_t, const char*> cases[] = {
      {59999, "0:59.999"}, {60000, "1:00.000"}, {61000, "1:01.000"}, {0, "0:00.000"}};
  for (const auto& [ms, text] : cases) {
    f.MMAudioFile(2)->SetPosition(ms);
    f.MMConnector1->OnTrigger(f.MMConnector1);
    EXPECT_EQ(f.Label1->text(), text);
    EXPECT_EQ(f.ProgressBar(2)->value(), ms);
  }
  EXPECT_EQ(f.ProgressBar(2)->maximum(), 61000);
}

// What a cart's end shows: the slot not playing, the bar and the time at the
// cart's whole length (WAVE fell back to 0:00.000, MPEG stopped short), and
// the output closed instead of writing silence until Escape.
TEST_F(Playback, ACartsEndShowsItsWholeLengthAndClosesTheOutput) {
  TForm1& f = Start();
  const QString wave = Wave("cart.wav", {"1.5", "sine", "440", "vol", "0.5"});
  const QString mp3 = m_env.Path("cart.mp3");
  ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "128", wave, mp3}));
  LoadSlot(1, wave);
  LoadSlot(2, mp3);
  for (int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    PlayHeard(slot, "heard.wav");
    EXPECT_EQ(f.ProgressBar(slot)->maximum(), 1500);
    EXPECT_EQ(f.ProgressBar(slot)->value(), 1500);
    EXPECT_EQ(f.Label1->text(), "0:01.500");
    EXPECT_EQ(f.PlayingSlot(), slot);
  }
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
}

// A cart that cannot be played says so, naming the slot and the file, before
// anything on air is touched; a stored one that is gone is named at the start.
TEST_F(Playback, ACartThatCannotPlayIsNamedAndLeavesTheAirAlone) {
  const QString cart = Wave("cart.wav", {"30", "sine", "700", "vol", "0.5"});
  const std::string gone = m_env.PathStd("gone.wav");
  const std::string longPath = m_env.PathStd(QString(5000, 'x') + ".wav");
  StoreCart(0, 4, cart);
  StoreCart(0, 2, QString::fromStdString(gone));
  StoreCart(0, 7, QString::fromStdString(longPath));
  m_env.SetWaveOut("null");
  TForm1& f = Start();
  // One box at the start, for every slot that cannot play.
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  const QString atStart = m_answers.Boxes()[0];
  EXPECT_TRUE(atStart.startsWith("Cuewell: The file cannot be read: No such file or directory\nSlot 2, Bank A: " +
                                 QString::fromStdString(gone)))
      << atStart.toStdString();
  EXPECT_TRUE(atStart.contains("\n\nThe file cannot be read: File name too long\nSlot 7, Bank A: " + m_env.Path("xxx")))
      << atStart.toStdString();
  EXPECT_LT(atStart.size(), 600) << "a long path is cut for the box";
  EXPECT_EQ(f.PlayButton(2)->text(), "gone.wav");

  QTest::mouseClick(f.PlayButton(4), Qt::LeftButton);
  ASSERT_TRUE(f.OnAir());
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  ASSERT_EQ(m_answers.Boxes().size(), 2);
  EXPECT_EQ(m_answers.Boxes()[1], "Cuewell: The file cannot be read: No such file or directory\nSlot 2, Bank A: " +
                                      QString::fromStdString(gone));
  EXPECT_EQ(f.PlayingSlot(), 4);
  EXPECT_TRUE(f.OnAir());
  EXPECT_TRUE(f.CaptionIsRed(4));
  EXPECT_FALSE(f.CaptionIsRed(2));

  // Loaded, then renamed away: the same.
  const QString moved = Wave("moved.wav", {"1", "sine", "300"});
  LoadSlot(6, moved);
  ASSERT_TRUE(QFile::rename(moved, m_env.Path("elsewhere.wav")));
  QTest::mouseClick(f.PlayButton(6), Qt::LeftButton);
  ASSERT_EQ(m_answers.Boxes().size(), 3);
  EXPECT_EQ(m_answers.Boxes()[2], "Cuewell: The file cannot be read: No such file or directory\nSlot 6, Bank A: " + moved);
  EXPECT_EQ(f.PlayingSlot(), 4);

  // A text file named .wav: the engine's words, the slot and the file; the
  // slot keeps what it had.
  const QString notes = m_env.Path("notes.wav");
  {
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Running order, Monday: news, weather, traffic.\n");
  }
  LoadSlot(4, notes);
  ASSERT_EQ(m_answers.Boxes().size(), 4);
  EXPECT_EQ(m_answers.Boxes()[3], "Cuewell: This is not a valid Audiofile\nSlot 4, Bank A: " + notes);
  EXPECT_EQ(StoredText("0File4"), cart.toStdString());
  EXPECT_EQ(f.PlayButton(4)->text(), "cart.wav");
  // The bad Load leaves nothing behind: an empty slot and a bank change
  // show no box.
  QTest::mouseClick(f.PlayButton(9), Qt::LeftButton);
  QTest::mouseClick(f.rg_bankGroup->button(1), Qt::LeftButton);
  QTest::mouseClick(f.PlayButton(9), Qt::LeftButton);
  EXPECT_EQ(m_answers.Boxes().size(), 4) << m_answers.Boxes().join("; ").toStdString();
  // The player plays on.
  QTest::mouseClick(f.rg_bankGroup->button(0), Qt::LeftButton);
  QTest::mouseClick(f.PlayButton(4), Qt::LeftButton);
  EXPECT_TRUE(f.OnAir());
}

TEST_F(Playback, WithoutThePlugInLibraryTheMessageShowsAndSoundPassesUnprocessed) {
  const QString cart = Wave("cart.wav", {"0.4", "sine", "440", "vol", "0.9"});
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "0File5", cart.toStdString());
  TForm1& f = Start("dsp_missing.dll");
  EXPECT_EQ(m_answers.Boxes(), QStringList{QString("Cuewell: ") + cuewell::app::kPlugInFailedText});
  EXPECT_FALSE(f.DSPPlugin->HasPlugIn());
  // The slots are restored all the same: the button shows what Play plays.
  EXPECT_EQ(f.PlayButton(5)->text(), "cart.wav");
  ASSERT_TRUE(f.chb_comp->isChecked());
  const std::vector<int16_t> expected = SoxSamples(cart);
  const QString out = PlayHeard(5, "unprocessed.wav");
  QTest::mouseClick(f.StopButton(5), Qt::LeftButton);
  EXPECT_TRUE(EqualAfterRamp(Heard(out), expected));
}

}  // namespace
