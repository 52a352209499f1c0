// The player window on the offscreen platform: its controls, its settings
// across restarts, the light switch and the bank and slot operations that
// need no audio.
#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <memory>

#include "AppTestSupport.h"
#include "app/QtDIBView.h"
#include "app/Unit1.h"
#include "app/uDrvOut.h"
#include "app/uOpenDialog.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMVolume.h"
#include "engine/sources/MMAudio.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;

namespace {

std::string Stored(const std::string& name, const std::string& def = "<missing>") { return StoredText(name, def); }
// Writes one value under the player's key in HKEY_CURRENT_USER; tests call it before Start() so
// the window finds the value as already stored at start-up.
void Store(const std::string& name, const TMMVariant& value) {
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, name, value);
}

class PlayerWindow : public PlayerTest {
 protected:
  template <class T>
  T* Child(const char* name) {
    // Looks a child up by its object name among all descendants of the started form. It returns
    // null when no child has that name or the child is not a T. It reads m_form, so Start() must
    // have run first.
    return m_form->findChild<T*>(QString::fromLatin1(name));
  }
};

// One expected control: its object name, its geometry relative to its parent, and its button
// caption, or null when the control is not a captioned button.
struct ControlCase {
  const char* name;
  QRect geometry;
  const char* caption;
};

// Checks the 100% layout: the title, the size and minimum size, a sample of controls, slot naming,
// captions, menus and the open dialog's filters.
TEST_F(PlayerWindow, ControlsSitAtTheirPlacesWithTheirCaptions) {
  TForm1& f = Start();
  EXPECT_EQ(f.windowTitle(), "Cuewell");
  // Its 100% size; it scales from 75% up (OperatorView tests).
  EXPECT_EQ(f.size(), QSize(1024, cuewell::app::kHeightWithoutLights));
  EXPECT_EQ(f.minimumSize(), QSize(768, 488));

  const ControlCase cases[] = {
      {"Button1", {24, 8, 145, 81}, "Play"},        {"Button3", {282, 8, 145, 81}, "Play"},
      {"Button5", {541, 8, 145, 81}, "Play"},       {"Button7", {800, 8, 145, 81}, "Play"},
      {"Button31", {800, 368, 145, 81}, "Play"},    {"Button34", {176, 15, 50, 25}, "Clear"},
      {"Button4", {176, 39, 50, 25}, "Stop"},       {"ej_1", {176, 63, 50, 25}, "Load"},
      {"Button36", {691, 12, 50, 25}, "Clear"},     {"Button8", {691, 36, 50, 25}, "Stop"},
      {"ej_3", {691, 60, 50, 25}, "Load"},          {"Button14", {176, 279, 50, 25}, "Stop"},
      {"Button33", {950, 399, 50, 25}, "Stop"},     {"ej_16", {950, 423, 50, 25}, "Load"},
      {"Button49", {950, 375, 50, 25}, "Clear"},    {"Button2", {800, 560, 145, 25}, "Close"},
      {"ProgressBar2", {283, 91, 145, 9}, nullptr}, {"ProgressBar6", {282, 211, 145, 9}, nullptr},
      {"ProgressBar16", {800, 451, 145, 9}, nullptr}, {"MMLevel6", {282, 224, 145, 15}, nullptr},
      {"MMLevel11", {542, 344, 145, 15}, nullptr},  {"MMLevel17", {16, 510, 417, 16}, nullptr},
      {"MMLevelScale1", {16, 526, 417, 13}, nullptr}, {"TrackBar1", {16, 542, 417, 29}, nullptr},
      {"rg_bank", {544, 496, 145, 89}, nullptr},    {"MMLight2", {8, 599, 345, 90}, nullptr},
      {"MMLight1", {656, 599, 345, 90}, nullptr},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = Child<QWidget>(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), c.geometry);
    // A non-null caption makes the control a QPushButton; the ASSERT stops the case before text()
    // would be read through a null cast.
    if (c.caption) {
      auto* button = qobject_cast<QPushButton*>(w);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text(), c.caption);
    }
  }
  // Every slot has its four buttons under their names.
  for (int n = 1; n <= 16; ++n) {
    // Slot n's buttons follow fixed name rules. For slot 3 that is Play Button5, Load ej_3 and
    // Clear Button36, the same names the table above places at x 541 and 691. Play buttons take
    // the odd numbers 1 to 31 and Clear buttons 34 to 49.
    EXPECT_EQ(f.PlayButton(n)->objectName(), QStringLiteral("Button%1").arg(2 * n - 1));
    EXPECT_EQ(f.LoadButton(n)->objectName(), QStringLiteral("ej_%1").arg(n));
    EXPECT_EQ(f.ClearButton(n)->objectName(), QStringLiteral("Button%1").arg(33 + n));
    EXPECT_TRUE(f.PlayButton(n)->font().bold());
  }
  EXPECT_EQ(f.rg_bank->title(), " Load Bank  ");
  EXPECT_EQ(f.rg_bankGroup->checkedId(), 0);
  EXPECT_EQ(f.rg_bankGroup->button(3)->text(), "Bank D");
  EXPECT_EQ(f.chb_comp->text(), "Compressor/ Limiter/ Enhancer");
  EXPECT_EQ(f.CheckBox1->text(), "Show Redadudor");
  EXPECT_EQ(f.cb_hotkey->text(), "Hotkeys");
  // The display's one format, before the first play too.
  EXPECT_EQ(f.Label1->text(), "0:00.000");
  EXPECT_TRUE(f.Label1->font().bold());
  EXPECT_EQ(f.TrackBar1->maximum(), 16384);
  EXPECT_EQ(f.TrackBar1->value(), 16384);

  QStringList menus;
  // Flattens the menu bar into one list, with each item indented by two spaces under its top menu.
  // It calls top->menu() for every top action, so each one must carry a menu.
  for (QAction* top : f.menuBar()->actions()) {
    menus << top->text();
    for (QAction* item : top->menu()->actions()) menus << "  " + item->text();
  }
  EXPECT_EQ(menus, (QStringList{"File", "  Close", "Settings", "  Program Skins", "  Hotkeys", "  Wave Out device",
                                "  Loudness Normalisation", "About", "  Info"}));
  const QStringList filters = cuewell::app::TOpenDialog::Filters();
  ASSERT_EQ(filters.size(), 5);
  EXPECT_EQ(filters.mid(0, 4), (QStringList{"All Audio Files (*.wav;*.mp?;*.atx)", "Wave Files (*.wav)",
                                            "MPEG Audio Files (*.mp?)", "Antex MPEG Files (*.atx)"}));
  EXPECT_TRUE(filters[4].contains("*.flac;*.ogg;*.oga;*.opus")) << filters[4].toStdString();
  // The first choice takes every playable extension, in any case; the last
  // only the FFmpeg class's.
  using cuewell::app::TOpenDialog;
  // Filter 0 accepts extensions its text does not list, such as m4a, aiff and aac, in any letter
  // case.
  for (const char* name : {"a.WAV", "b.mp3", "c.atx", "d.FLAC", "e.opus", "f.m4a", "g.aiff", "h.aac", "i.AIF", "j.oga"})
    EXPECT_TRUE(TOpenDialog::FilterMatches(0, name)) << name;
  EXPECT_TRUE(TOpenDialog::FilterMatches(4, "x.Ogg"));
  EXPECT_FALSE(TOpenDialog::FilterMatches(4, "x.wav"));
  EXPECT_FALSE(TOpenDialog::FilterMatches(0, "x.txt"));
  // "m4" is only the start of "m4a". Rejecting it shows the match is on the whole extension, not
  // on a prefix.
  EXPECT_FALSE(TOpenDialog::FilterMatches(0, "x.m4"));
}

// With an empty store the player checks the compressor, leaves the lights off, turns hotkeys on
// and opens the default device in thread callback mode at 4096 bytes.
TEST_F(PlayerWindow, FirstStartUsesTheDefaultsAndWritesThePlugInSettings) {
  TForm1& f = Start();
  EXPECT_TRUE(f.chb_comp->isChecked());
  EXPECT_FALSE(f.CheckBox1->isChecked());
  EXPECT_TRUE(f.cb_hotkey->isChecked());
  EXPECT_EQ(f.MMWaveOut1->DeviceID(), MapperId);
  EXPECT_EQ(f.MMWaveOut1->CallBackMode(), cmThread);
  EXPECT_EQ(f.MMWaveOut1->Priority(), tpHighest);
  EXPECT_EQ(f.MMWaveOut1->BufferSize(), 4096);
  EXPECT_EQ(f.MMVolume1->Volume(), 16384);
  // Written at every start, over whatever the plug-in stored.
  WriteRegValue(HKEY_LOCAL_MACHINE, cuewell::app::kPlugInKey, "Volume", int32_t{99});
  Restart();
  // The start queues its writes; a loaded machine may not have run the
  // settings writer yet.
  FlushSettings();
  // Each value must exist and be REG_DWORD. The -1 default would only show if a value were
  // missing, and the ASSERT above already fails in that case.
  const std::pair<const char*, int> expected[] = {
      {"Ambience", 0},   {"Ambience Range", 30}, {"Boosted", 0},     {"Drum Bass", 33},       {"Drum Bass range", 20},
      {"Dry Signal", 100}, {"Harm Bass", 33},    {"Harm Bass range", 18}, {"Harm Treble", 29}, {"Harm Treble Range", 38},
      {"Volume", 60},    {"Window State", 0},    {"Window X", 149},  {"Window Y", 146}};
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    cuewell::platform::RegValue raw;
    ASSERT_TRUE(cuewell::platform::RegReadValue(HKEY_LOCAL_MACHINE, cuewell::app::kPlugInKey, name, raw));
    EXPECT_EQ(raw.Type, cuewell::platform::REG_DWORD);
    EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, cuewell::app::kPlugInKey, name, int32_t{-1}).AsInteger(), value);
  }
}

// Changes every restorable choice, closes, checks the store, then starts a fresh form and expects
// each choice back.
TEST_F(PlayerWindow, RestartRestoresPositionLoudnessSwitchesAndBank) {
  TForm1& f = Start();
  f.move(123, 77);
  f.TrackBar1->setValue(4000);
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  QTest::mouseClick(f.chb_comp, Qt::LeftButton);
  QTest::mouseClick(f.rg_bankGroup->button(2), Qt::LeftButton);
  ASSERT_EQ(f.CurrentBank(), 2);
  // Taken before close. geometry() is the client area, while move() and pos() address the frame,
  // and the test compares both after the restart.
  const QRect client = f.geometry();
  f.close();
  EXPECT_EQ(StoredInt("Loudness"), 4000);
  EXPECT_EQ(StoredInt("rgbank"), 2);
  // The client area's place: what a window is placed by before a window
  // manager frames it.
  EXPECT_EQ(StoredInt("Left"), client.x());
  EXPECT_EQ(StoredInt("Top"), client.y());
  m_form.reset();

  TForm1& g = Start();
  EXPECT_EQ(g.pos(), QPoint(123, 77));
  EXPECT_EQ(g.geometry().topLeft(), client.topLeft());
  EXPECT_EQ(g.TrackBar1->value(), 4000);
  // The stored loudness is on the volume stage before any sound.
  EXPECT_EQ(g.MMVolume1->Volume(), 4000);
  EXPECT_TRUE(g.CheckBox1->isChecked());
  EXPECT_FALSE(g.chb_comp->isChecked());
  EXPECT_EQ(g.CurrentBank(), 2);
  EXPECT_EQ(g.rg_bankGroup->checkedId(), 2);
  // CheckBox1 was clicked on before the close, so the lights are restored and the window opens at
  // the taller height.
  EXPECT_EQ(g.height(), cuewell::app::kHeightWithLights);
}

// Two clicks check that the switch works both ways: height and both light views follow the box
// each time.
TEST_F(PlayerWindow, LightSwitchSetsHeightAndVisibility) {
  TForm1& f = Start();
  EXPECT_EQ(f.height(), cuewell::app::kHeightWithoutLights);
  EXPECT_FALSE(f.MMLight1View->isVisible());
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  EXPECT_EQ(f.height(), cuewell::app::kHeightWithLights);
  EXPECT_TRUE(f.MMLight1View->isVisible());
  EXPECT_TRUE(f.MMLight2View->isVisible());
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  EXPECT_EQ(f.height(), cuewell::app::kHeightWithoutLights);
  EXPECT_FALSE(f.MMLight2View->isVisible());
}

TEST_F(PlayerWindow, LoudnessSliderDrivesTheVolumeStage) {
  TForm1& f = Start();
  for (int v : {0, 1, 8192, 16384}) {
    f.TrackBar1->setValue(v);
    EXPECT_EQ(f.MMVolume1->Volume(), v);
  }
}

TEST_F(PlayerWindow, CancelledLoadChangesNothing) {
  TForm1& f = Start();
  // No file is queued in m_answers, so the dialog comes back with no choice. The slot keeps its
  // caption and nothing is written for it.
  QTest::mouseClick(f.LoadButton(4), Qt::LeftButton);
  EXPECT_EQ(m_answers.DialogsShown(), 1);
  EXPECT_EQ(f.PlayButton(4)->text(), "Play");
  EXPECT_EQ(Stored("0File4"), "<missing>");
}

// Bank 1 is stored as the current bank, so slot 2 starts loaded from "1File2".
TEST_F(PlayerWindow, ClearWritesAnEmptySlotThatStaysEmptyAfterARestart) {
  Store("1File2", std::string("/music/jingle.wav"));
  Store("rgbank", int32_t{1});
  TForm1& f = Start();
  EXPECT_EQ(f.PlayButton(2)->text(), "jingle.wav");
  QTest::mouseClick(f.ClearButton(2), Qt::LeftButton);
  // Right after Clear the caption reads "Start". The stored value is an empty string, not a
  // removed one, and after a restart the slot shows "Play" like a slot that was never filled.
  EXPECT_EQ(f.PlayButton(2)->text(), "Start");
  EXPECT_EQ(Stored("1File2"), "");
  Restart();
  EXPECT_EQ(m_form->CurrentBank(), 1);
  EXPECT_EQ(m_form->PlayButton(2)->text(), "Play");
}

TEST_F(PlayerWindow, BankChangeShowsEachBanksOwnFiles) {
  Store("0File1", std::string("C:\\carts\\news.wav"));
  Store("3File1", std::string("/carts/sports.mp3"));
  Store("3File16", std::string("weather.mp2"));
  TForm1& f = Start();
  EXPECT_EQ(f.PlayButton(1)->text(), "news.wav");
  QTest::mouseClick(f.rg_bankGroup->button(3), Qt::LeftButton);
  EXPECT_EQ(f.CurrentBank(), 3);
  EXPECT_EQ(f.PlayButton(1)->text(), "sports.mp3");
  EXPECT_EQ(f.PlayButton(16)->text(), "weather.mp2");
  EXPECT_EQ(f.PlayButton(2)->text(), "Play");
  QTest::mouseClick(f.rg_bankGroup->button(0), Qt::LeftButton);
  EXPECT_EQ(f.PlayButton(1)->text(), "news.wav");
  // Back on bank A, slot 16 has no value of its own, so bank D's weather.mp2 does not linger on
  // it.
  EXPECT_EQ(f.PlayButton(16)->text(), "Play");
}

// A slot plays exactly the cart its button shows. An empty slot plays
// nothing, also after a Load elsewhere: no other slot's file stands in.
TEST_F(PlayerWindow, AnEmptySlotPlaysNothingWhateverWasLoadedBefore) {
  // The null output lets Play open a device without real audio hardware.
  m_env.SetWaveOut("null");
  TForm1& f = Start();
  const QString cart = MakeCart(m_env, "cart.wav");
  // Queued as the answer to the next file dialog, which the Load click below opens.
  m_answers.QueueFile(cart);
  QTest::mouseClick(f.LoadButton(1), Qt::LeftButton);
  EXPECT_EQ(f.PlayButton(1)->text(), "cart.wav");
  EXPECT_EQ(Stored("0File1"), cart.toStdString());
  // The bank keeps the chosen file's folder, and the next Load opens there.
  EXPECT_EQ(Stored("0Directory"), m_env.PathStd(""));
  EXPECT_EQ(f.DialogDirectory(), m_env.PathStd(""));

  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  // PlayingSlot() 0 means no slot plays: the empty slot 2 did not borrow slot 1's file.
  EXPECT_EQ(f.PlayingSlot(), 0);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  EXPECT_TRUE(f.MMAudioFile(2)->IsEmpty());
  // Bank B was never written: no slot of it takes the file.
  QTest::mouseClick(f.rg_bankGroup->button(1), Qt::LeftButton);
  for (int n = 1; n <= 16; ++n) EXPECT_TRUE(f.MMAudioFile(n)->IsEmpty()) << n;
  EXPECT_EQ(f.PlayButton(5)->text(), "Play");
  // Bank B's slot 5 is empty, so Play opens no device.
  QTest::mouseClick(f.PlayButton(5), Qt::LeftButton);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  // An empty slot leaves the cart on air alone.
  QTest::mouseClick(f.rg_bankGroup->button(0), Qt::LeftButton);
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(f.MMWaveOut1->IsOpen());
  // Slot 3 is empty in bank A. Clicking it leaves slot 1 as the playing slot with the device still
  // open and slot 1's own file.
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_EQ(f.PlayingSlot(), 1);
  EXPECT_TRUE(f.MMWaveOut1->IsOpen());
  EXPECT_EQ(f.MMAudioFile(1)->FileName(), cart.toStdString());
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("\n").toStdString();
}

// A store that cannot be written (or read) changes nothing about what a slot
// plays: the cart its button shows.
TEST_F(PlayerWindow, WithoutAStoreEachSlotStillPlaysItsOwnCart) {
  m_env.SetWaveOut("null");
  const QString first = MakeCart(m_env, "first.wav");
  const QString second = MakeCart(m_env, "second.wav");
  // A file where the store's folder would have to be.
  QFile plain(m_env.Path("plain"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  // Points the store at that impossible path. Start() reads it afterwards, so this must come
  // first.
  setenv("CUEWELL_REGISTRY", m_env.PathStd("plain/registry.sqlite").c_str(), 1);
  TForm1& f = Start();
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_TRUE(m_answers.Boxes()[0].contains("cannot be created")) << m_answers.Boxes()[0].toStdString();
  m_answers.QueueFile(first);
  QTest::mouseClick(f.LoadButton(1), Qt::LeftButton);
  m_answers.QueueFile(second);
  QTest::mouseClick(f.LoadButton(2), Qt::LeftButton);
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  EXPECT_EQ(f.MMAudioFile(1)->FileName(), first.toStdString());
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  EXPECT_EQ(f.MMAudioFile(2)->FileName(), second.toStdString());
  // Still the one start-up box: loads and plays that cannot be stored add no further messages.
  EXPECT_EQ(m_answers.Boxes().size(), 1);
}

TEST_F(PlayerWindow, PlayTurnsOnlyThePlayingSlotRed) {
  m_env.SetWaveOut("null");
  const QString cart = MakeCart(m_env, "cart.wav");
  StoreCart(0, 1, cart);
  StoreCart(0, 3, cart);
  TForm1& f = Start();
  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  EXPECT_EQ(f.PlayingSlot(), 1);
  EXPECT_TRUE(f.CaptionIsRed(1));
  EXPECT_TRUE(f.MMWaveOut1->IsOpen());
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_EQ(f.PlayingSlot(), 3);
  EXPECT_FALSE(f.CaptionIsRed(1));
  EXPECT_TRUE(f.CaptionIsRed(3));
  // Stop of another slot closes the device; the playing slot stays red.
  QTest::mouseClick(f.StopButton(4), Qt::LeftButton);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  EXPECT_TRUE(f.CaptionIsRed(3));
  EXPECT_EQ(f.PlayingSlot(), 3);
}

TEST_F(PlayerWindow, NoAudioDeviceShowsTheDevicesErrorAndKeepsRunning) {
  StoreCart(0, 2, MakeCart(m_env, "cart.wav"));
  // Set before Start(). The start itself shows no box; the device error only appears when Play
  // tries to open the device.
  m_env.SetWaveOut("alsa:cuewell_no_such_device");
  TForm1& f = Start();
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_TRUE(m_answers.Boxes().first().startsWith("Cuewell: WaveOutOpen:")) << m_answers.Boxes().first().toStdString();
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  // The player works on: another device, another Play.
  m_env.SetWaveOut("null");
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  EXPECT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_TRUE(f.MMWaveOut1->IsOpen());
}

// F3 plays slot 3 and Ctrl+B plays slot 14. Shift+F3 and a plain B change nothing. Escape closes
// the device but leaves slot 14 red, and with the Hotkeys box unchecked F1 plays nothing.
TEST_F(PlayerWindow, HotkeysPlaySlotsAndEscapeClosesTheDevice) {
  m_env.SetWaveOut("null");
  const QString cart = MakeCart(m_env, "cart.wav");
  for (int n : {1, 3, 14}) StoreCart(0, n, cart);
  TForm1& f = Start();
  QWindow* window = f.windowHandle();
  QTest::keyClick(window, Qt::Key_F3);
  EXPECT_EQ(f.PlayingSlot(), 3);
  EXPECT_TRUE(f.MMWaveOut1->IsOpen());
  QTest::keyClick(window, Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(f.PlayingSlot(), 14);
  QTest::keyClick(window, Qt::Key_F3, Qt::ShiftModifier);
  QTest::keyClick(window, Qt::Key_B);
  EXPECT_EQ(f.PlayingSlot(), 14);
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  EXPECT_TRUE(f.CaptionIsRed(14));
  f.cb_hotkey->setChecked(false);
  QTest::keyClick(window, Qt::Key_F1);
  EXPECT_EQ(f.PlayingSlot(), 14);
}

TEST(FileNamePart, CutsAtEverySeparator) {
  // Cuts after the last backslash, slash or colon, so "C:a.wav" gives "a.wav". A name with no
  // separator comes back whole.
  EXPECT_EQ(cuewell::app::FileNamePart("C:\\carts\\a.wav"), "a.wav");
  EXPECT_EQ(cuewell::app::FileNamePart("C:a.wav"), "a.wav");
  EXPECT_EQ(cuewell::app::FileNamePart("/home/op/b.mp3"), "b.mp3");
  EXPECT_EQ(cuewell::app::FileNamePart("c.mp2"), "c.mp2");
  // Bank first, then "File" and the slot, as in "2File7". The directory name is the bank followed
  // by "Directory".
  EXPECT_EQ(cuewell::app::SlotValueName(2, 7), "2File7");
  EXPECT_EQ(cuewell::app::DirectoryValueName(3), "3Directory");
}

TEST_F(PlayerWindow, TheEnhancerRunsBetweenVolumeAndDeviceAndTheSwitchBypassesIt) {
  TForm1& f = Start();
  // The audio chain is volume, then the DSP plug-in, then the device, so the enhancer works on
  // already scaled samples.
  EXPECT_EQ(f.DSPPlugin->Input(), f.MMVolume1);
  EXPECT_EQ(f.MMWaveOut1->Input(), f.DSPPlugin);
  ASSERT_TRUE(f.DSPPlugin->HasPlugIn());
  EXPECT_EQ(f.DSPPlugin->PlugIn()->Modules[0].Description, "Compressor / Limiter / Enhancer");
  EXPECT_TRUE(f.DSPPlugin->PlugIn()->Modules[0].Initialised);
  EXPECT_TRUE(f.DSPPlugin->Enabled());
  QTest::mouseClick(f.chb_comp, Qt::LeftButton);
  EXPECT_FALSE(f.DSPPlugin->Enabled());
  // Unchecking the compressor is stored before the close. The restart then loads the plug-in and
  // initialises it, but starts it bypassed.
  Restart();
  // Switched off at the last close: loaded and initialised, but bypassed.
  TForm1& g = *m_form;
  EXPECT_FALSE(g.DSPPlugin->Enabled());
  EXPECT_TRUE(g.DSPPlugin->PlugIn()->Modules[0].Initialised);
}

}  // namespace
