// What the operator sees beyond the grid's own controls: the countdown of
// the cart on air, each slot's length, tooltip, elided name and accessible
// texts, and files dropped onto a slot.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDropEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QStyle>
#include <QTest>
#include <QUrl>
#include <cmath>

#include "AppTestSupport.h"
#include "app/QtDIBView.h"
#include "app/SlotView.h"
#include "app/Unit1.h"
#include "app/WindowScale.h"
#include "app/uOutfit.h"
#include "engine/sources/MMAudio.h"
#include "player/Player.h"

using cuewell::app::TCountdownLook;
using cuewell::app::TForm1;
using namespace cuewell::apptest;

namespace {

// Every countdown text starts with this U+2212 minus sign, not an ASCII hyphen.
const QString kMinus = QStringLiteral("\u2212");

// Remaining time is rounded up to the next tenth, for example 101 ms shows 0:00.2 and 9999 ms
// shows 0:10.0. A negative value shows as zero, 59950 ms carries into 1:00.0, and minutes do not
// wrap at the hour, so 3600000 ms shows 60:00.0.
TEST(OperatorTexts, RemainingTimeCountsDownInTenthsRoundedUp) {
  struct Case {
    int32_t ms;
    const char* text;  // after the minus sign
  };
  const Case cases[] = {{0, "0:00.0"},     {-40, "0:00.0"},     {1, "0:00.1"},       {100, "0:00.1"},
                        {101, "0:00.2"},   {9999, "0:10.0"},    {10000, "0:10.0"},   {59950, "1:00.0"},
                        {61234, "1:01.3"}, {754321, "12:34.4"}, {3600000, "60:00.0"}};
  for (const Case& c : cases) EXPECT_EQ(cuewell::app::RemainingText(c.ms), kMinus + c.text) << c.ms;
}

// Length is rounded to the nearest second, so 499 ms shows 0:00 and 500 ms shows 0:01. 59600 ms
// becomes 60 s and shows 1:00, and 3725000 ms shows 62:05 with no hours field.
TEST(OperatorTexts, LengthIsMinutesAndSecondsRounded) {
  const std::pair<int32_t, const char*> cases[] = {{0, "0:00"},     {499, "0:00"},   {500, "0:01"},     {30000, "0:30"},
                                                   {59600, "1:00"}, {75000, "1:15"}, {3725000, "62:05"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(cuewell::app::LengthText(ms), text) << ms;
}

// Warning covers 10000 ms left or less, and flashing covers 3000 ms or less. The flash phase
// follows the clock value in 250 ms steps: 0–249 is on, 250 is off, 500 is on and 750 is off. Off
// air the look is always Plain, even with 2000 ms left.
TEST(OperatorTexts, CountdownWarnsInTheLastTenSecondsAndFlashesInTheLastThree) {
  struct Case {
    int32_t remaining;
    bool onAir;
    int64_t now;
    TCountdownLook look;
  };
  const Case cases[] = {
      {15000, true, 0, TCountdownLook::Plain},     {10001, true, 0, TCountdownLook::Plain},
      {10000, true, 0, TCountdownLook::Warning},   {3001, true, 0, TCountdownLook::Warning},
      {3000, true, 0, TCountdownLook::FlashOn},    {3000, true, 249, TCountdownLook::FlashOn},
      {3000, true, 250, TCountdownLook::FlashOff}, {100, true, 500, TCountdownLook::FlashOn},
      {0, true, 750, TCountdownLook::FlashOff},    {2000, false, 0, TCountdownLook::Plain},
      {8000, false, 0, TCountdownLook::Plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cuewell::app::CountdownLook(c.remaining, c.onAir, c.now), c.look)
        << c.remaining << " on air " << c.onAir << " at " << c.now;
  }
}

TEST(OperatorTexts, LongNamesAreElidedInTheMiddleOnly) {
  const QFont font;
  const QFontMetrics metrics(font);
  const QString name = QStringLiteral("Station Imaging Package Morning Drive Very Long.wav");
  for (int width : {60, 100, 140}) {
    SCOPED_TRACE(width);
    // The elided text must fit the width in this font's metrics and hold exactly one ellipsis
    // (U+2026), with a kept start before it and a kept end after it.
    const QString shown = cuewell::app::ElideMiddle(name, metrics, width);
    EXPECT_LE(metrics.horizontalAdvance(shown), width);
    const qsizetype dots = shown.indexOf(QChar(0x2026));
    ASSERT_GT(dots, 0) << shown.toStdString();
    // Both ends of the name stay: its start and its extension.
    EXPECT_TRUE(name.startsWith(shown.left(dots))) << shown.toStdString();
    EXPECT_TRUE(name.endsWith(shown.mid(dots + 1))) << shown.toStdString();
    // Below 80 px there may be no room for the whole extension, so only the fit and the two ends
    // are checked there.
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".wav")) || width < 80) << shown.toStdString();
  }
  // A name that already fits comes back unchanged, with no ellipsis.
  EXPECT_EQ(cuewell::app::ElideMiddle(QStringLiteral("Short.wav"), metrics, 140), QStringLiteral("Short.wav"));
}

TEST(OperatorTexts, ToolTipAndAccessibleNameSayWhatTheSlotHolds) {
  // The facts are the slot number, shown name, path, format text, length in ms and whether the
  // slot is on air. The tooltip joins path, format and Length with newlines, and any extra lines
  // are appended after them.
  cuewell::app::TSlotFacts facts{
      3, "Traffic Bed.wav", "/carts/Traffic Bed.wav", "WAVE PCM 16-bit, 44100 Hz, stereo", 30000, true};
  EXPECT_EQ(cuewell::app::SlotToolTipText(facts),
            "/carts/Traffic Bed.wav\nWAVE PCM 16-bit, 44100 Hz, stereo\nLength 0:30");
  EXPECT_EQ(cuewell::app::SlotToolTipText(facts, {"Loudness -23.0 LUFS"}),
            "/carts/Traffic Bed.wav\nWAVE PCM 16-bit, 44100 Hz, stereo\nLength 0:30\nLoudness -23.0 LUFS");
  EXPECT_EQ(cuewell::app::SlotAccessibleName(facts), "Slot 3, Traffic Bed.wav, 0:30, playing");
  facts.OnAir = false;
  EXPECT_EQ(cuewell::app::SlotAccessibleName(facts), "Slot 3, Traffic Bed.wav, 0:30");
  // With no path, the slot named Start reads as empty. The one named Gone.wav reads as unplayable.
  const cuewell::app::TSlotFacts empty{7, "Start", "", "", 0, false};
  EXPECT_EQ(cuewell::app::SlotToolTipText(empty), "");
  EXPECT_EQ(cuewell::app::SlotAccessibleName(empty), "Slot 7, empty");
  const cuewell::app::TSlotFacts unusable{5, "Gone.wav", "", "", 0, false};
  EXPECT_EQ(cuewell::app::SlotAccessibleName(unusable), "Slot 5, Gone.wav, cannot be played");
}

// DropSlots(slot, count, isEmpty) always takes the target slot, then the next empty slots upward
// until it has count slots or passes slot 16. For (2, 3) it takes 2, then 3, skips 4 and 5, and
// takes 6.
TEST(OperatorTexts, DropsFillTheSlotThenTheNextEmptyOnes) {
  // Slots 2, 4 and 5 hold carts.
  auto empty = [](int n) { return n != 2 && n != 4 && n != 5; };
  using V = std::vector<int>;
  EXPECT_EQ(cuewell::app::DropSlots(1, 1, empty), V({1}));
  EXPECT_EQ(cuewell::app::DropSlots(2, 3, empty), V({2, 3, 6}));  // the slot itself, loaded or not
  EXPECT_EQ(cuewell::app::DropSlots(15, 4, empty), V({15, 16}));  // the grid ends
  EXPECT_EQ(cuewell::app::DropSlots(16, 2, empty), V({16}));
  // A count of zero takes nothing, not even the target slot.
  EXPECT_EQ(cuewell::app::DropSlots(1, 0, empty), V());
}

TEST(OperatorTexts, OnlyLocalFilesOfADropAreTaken) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/carts/a b.wav"), QUrl("https://example.invalid/x.wav"),
                QUrl::fromLocalFile("/carts/c.mp3")});
  QStringList refused;
  // Local URLs come back as decoded paths in drop order ("a b.wav" keeps its space), and every
  // other URL goes, as text, into refused.
  EXPECT_EQ(cuewell::app::DroppedFiles(data, &refused), std::vector<std::string>({"/carts/a b.wav", "/carts/c.mp3"}));
  EXPECT_EQ(refused, QStringList{"https://example.invalid/x.wav"});
}

using cuewell::app::ContrastRatio;

TEST(CountdownColours, EverySkinAndNoSkinWarnReadablyAndFlashReadably) {
  TestEnvironment settings;
  struct NoSkinAfter {
    // The destructor clears the application style sheet even when an ASSERT below leaves the test
    // early.
    ~NoSkinAfter() { qApp->setStyleSheet(QString()); }
  } restore;
  QWidget window;
  // The window owns the label through its parent, so the label is deleted with the window.
  auto* label = new cuewell::app::TCountdownLabel(&window);
  label->setObjectName(QStringLiteral("LabelRemain"));
  auto check = [&](const std::string& name) {
    // Style sheets and palettes set after a widget was polished only take effect once it is
    // unpolished and polished again, so both are redone before colours are read.
    for (QWidget* w : {static_cast<QWidget*>(&window), static_cast<QWidget*>(label)}) {
      w->style()->unpolish(w);
      w->style()->polish(w);
    }
    const QColor ground = window.palette().color(QPalette::Window);
    label->Show("x", TCountdownLook::Warning);
    const QColor warning = label->TextColor();
    // The warning colour must differ from the label's ordinary text colour, or the warning would
    // not be seen.
    EXPECT_NE(warning, label->palette().color(QPalette::WindowText)) << name;
    EXPECT_GE(ContrastRatio(ground, warning), 4.5) << name << " " << warning.name().toStdString();
    label->Show("x", TCountdownLook::FlashOn);
    // During a flash the text is drawn on the warning colour, so the flashed text must reach 4.5:1
    // against it.
    EXPECT_GE(ContrastRatio(warning, label->TextColor()), 4.5) << name;
    return warning;
  };
  // Without a skin: the silver window, the default for a light ground.
  QPalette silver = window.palette();
  // A light grey ground, so the label must pick its light-ground warning colour.
  silver.setColor(QPalette::Window, QColor(192, 192, 192));
  window.setPalette(silver);
  EXPECT_EQ(check("no skin"), QColor::fromRgba(cuewell::app::TCountdownLabel::kWarningOnLight));
  // A skin without the key: the default that reads on its ground.
  qApp->setStyleSheet("QWidget { background-color: #101010; color: #f0f0f0; }");
  EXPECT_EQ(check("sheet without the key"), QColor::fromRgba(cuewell::app::TCountdownLabel::kWarningOnDark));
  for (int i = 0; i < cuewell::app::kSkinCount; ++i) {
    // Each skin file must load; ASSERT stops the loop at the first file that does not.
    ASSERT_TRUE(cuewell::app::ApplySkinFile(cuewell::app::SkinFilePath(i))) << i;
    check(cuewell::app::SkinFileName(i).toStdString());
  }
}

class OperatorView : public PlayerTest {
 protected:
  cuewell::app::TOperatorView& View() { return *m_form->OperatorView; }
  cuewell::app::TSlotButton& Play(int slot) {
    // The cast relies on the form's play buttons being TSlotButton.
    return static_cast<cuewell::app::TSlotButton&>(*m_form->PlayButton(slot));
  }

  // A drop of files onto widget, as a file manager makes it.
  void Drop(QWidget* widget, const QStringList& files) {
    // Calling setUrls gives the data the text/uri-list format a file manager sends, which the
    // EXPECT below confirms.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    data.setUrls(urls);
    EXPECT_TRUE(data.hasFormat("text/uri-list"));
    QDragEnterEvent enter(widget->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The drop is only delivered after an accepted drag-enter, so both events go to the widget's
    // centre and both must be accepted.
    QCoreApplication::sendEvent(widget, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(widget->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &drop);
    EXPECT_TRUE(drop.isAccepted());
  }
};

TEST_F(OperatorView, CountdownAtKnownPositionsWarnsFlashesAndEndsAtZero) {
  const QString cart = MakeCart(m_env, "Traffic Bed.wav", 12);
  StoreCart(0, 3, cart);
  TForm1& f = Start();
  int64_t now = 0;
  // The view's clock now reads the test's own variable, so each flash phase below is set rather
  // than timed.
  View().SetClock([&now] { return now; });
  // On air from a chosen place; nothing runs the loop until the end is waited
  // for, so the display's reports below are the only ones.
  f.Player().PlayFile(3, cart.toStdString(), 1000);
  ASSERT_TRUE(f.OnAir());
  cuewell::app::TCountdownLabel& label = *View().Countdown();
  struct Step {
    int32_t position;
    int64_t now;
    const char* text;
    TCountdownLook look;
  };
  // Each step gives remaining = 12000 − position. At 1000 the label shows 11.0 s, Plain. At 6000
  // it shows 6.0 s, Warning. At 10000 it shows 2.0 s, flashing on at clock 0 and off at 260. At
  // 10050, 1950 ms rounds up to 0:02.0, on at 510. At 11950, 50 ms shows 0:00.1, off at 760.
  const Step steps[] = {
      {1000, 0, "0:11.0", TCountdownLook::Plain},      {6000, 0, "0:06.0", TCountdownLook::Warning},
      {10000, 0, "0:02.0", TCountdownLook::FlashOn},   {10000, 260, "0:02.0", TCountdownLook::FlashOff},
      {10050, 510, "0:02.0", TCountdownLook::FlashOn}, {11950, 760, "0:00.1", TCountdownLook::FlashOff},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.position);
    now = s.now;
    View().PlayTimeChanged(s.position);
    EXPECT_EQ(label.text(), kMinus + s.text);
    EXPECT_EQ(label.Look(), s.look);
  }
  // The warning colour is the skin's; the flash swaps text and ground.
  label.SetWarningColor(QColor("#123456"));
  now = 760;
  View().PlayTimeChanged(11950);
  EXPECT_EQ(label.TextColor(), QColor("#123456"));
  now = 1000;
  View().PlayTimeChanged(11960);
  EXPECT_EQ(label.Look(), TCountdownLook::FlashOn);
  EXPECT_NE(label.TextColor(), QColor("#123456"));
  // Escape in the last seconds: the displays' cycles stop, and the countdown
  // does not stay caught in a flash.
  f.CloseOutput();
  // WaitUntil runs the event loop so the stop is reported. The look falls back to Plain, but the
  // last text, 0:00.1, stays.
  ASSERT_TRUE(WaitUntil([&] { return label.Look() == TCountdownLook::Plain; }));
  EXPECT_EQ(label.text(), kMinus + "0:00.1");
  // The real end, by the displays' own cycle: zero, steady, elapsed kept.
  f.Player().PlayFile(3, cart.toStdString(), 9000);
  ASSERT_TRUE(f.OnAir());
  ASSERT_TRUE(WaitUntil([&] { return !f.OnAir() && !f.CaptionIsRed(3); }));
  EXPECT_EQ(label.text(), kMinus + "0:00.0");
  EXPECT_EQ(label.Look(), TCountdownLook::Plain);
  // After the end, Label1 holds the cart's full length.
  EXPECT_EQ(f.Label1->text().toStdString(), TimeToTextMs(f.Player().CartInfo(3).LengthMs));
}

TEST_F(OperatorView, LoadedSlotsShowLengthToolTipAndAccessibleNamesThroughAPlay) {
  const QString a = MakeCart(m_env, "Station Imaging Package Morning Drive Very Long.wav", 30);
  const QString b = MakeCart(m_env, "Traffic Bed.wav", 2);
  StoreCart(0, 1, a);
  StoreCart(0, 3, b);
  TForm1& f = Start();
  // The button's text keeps the whole caption, while the drawn face holds the elided name and the
  // length.
  EXPECT_EQ(Play(1).text(), "Station Imaging Package Morning Drive Very Long.wav");  // the caption stays whole
  const QStringList face = Play(1).FaceLines();
  ASSERT_EQ(face.size(), 2);
  EXPECT_TRUE(face[0].contains(QChar(0x2026)) && face[0].startsWith("Station") && face[0].endsWith(".wav"))
      << face[0].toStdString();
  EXPECT_EQ(face[1], "0:30");
  // The tooltip is only checked from its start, because the loudness line is appended later.
  EXPECT_TRUE(Play(1).toolTip().startsWith(a + "\nWAVE PCM 16-bit, 44100 Hz, stereo\nLength 0:30"))
      << Play(1).toolTip().toStdString();
  // The cart's measured loudness joins the tooltip once the core has it.
  ASSERT_TRUE(WaitUntil([&] {
    const QString tip = Play(1).toolTip();
    return tip.contains("\nLoudness: ") && tip.contains("LUFS") &&
           tip.endsWith(QString::fromStdString(f.Player().SlotLoudnessText(1)));
  })) << Play(1).toolTip().toStdString();
  EXPECT_EQ(Play(2).FaceLines(), QStringList{"Play"});
  EXPECT_EQ(Play(2).toolTip(), "");
  EXPECT_EQ(Play(2).accessibleName(), "Slot 2, empty");
  EXPECT_EQ(f.LoadButton(2)->accessibleName(), "Load slot 2");
  // Slot 16 is checked as the last Stop button of the grid.
  EXPECT_FALSE(f.StopButton(16)->accessibleDescription().isEmpty());

  // A Play empties the chain's other slots; their buttons keep what they show.
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  ASSERT_TRUE(f.OnAir());
  EXPECT_EQ(Play(3).accessibleName(), "Slot 3, Traffic Bed.wav, 0:02, playing");
  // The on-air face line carries kOnAirMark before the length, so playing is not shown by colour
  // alone.
  EXPECT_EQ(Play(3).FaceLines().value(1), cuewell::app::kOnAirMark + " 0:02");  // not the colour alone
  EXPECT_EQ(Play(1).FaceLines().value(1), "0:30");
  EXPECT_EQ(Play(1).accessibleName(), "Slot 1, Station Imaging Package Morning Drive Very Long.wav, 0:30");
  // The 2 s cart ends by itself; once its caption is no longer red, the accessible name drops
  // "playing".
  ASSERT_TRUE(WaitUntil([&] { return !f.CaptionIsRed(3); }));
  EXPECT_EQ(Play(3).accessibleName(), "Slot 3, Traffic Bed.wav, 0:02");

  // A Clear forgets it; another bank shows its own.
  QTest::mouseClick(f.ClearButton(1), Qt::LeftButton);
  EXPECT_EQ(Play(1).FaceLines(), QStringList{"Start"});
  EXPECT_EQ(Play(1).toolTip(), "");
  // Bank 1 has nothing in slot 3, so its button shows the empty face and name.
  f.Player().SetBank(1);
  EXPECT_EQ(Play(3).FaceLines(), QStringList{"Play"});
  EXPECT_EQ(Play(3).accessibleName(), "Slot 3, empty");
}

TEST_F(OperatorView, KeyboardFocusWalksTheSlotsInGridOrder) {
  TForm1& f = Start();
  QWidget* w = f.PlayButton(1);
  // For each slot in turn, the focus chain must be Play, Clear, Stop, then Load, skipping widgets
  // that take no focus or are hidden.
  for (int n = 1; n <= cuewell::app::kSlots; ++n) {
    SCOPED_TRACE(n);
    for (QWidget* expected : {static_cast<QWidget*>(f.PlayButton(n)), static_cast<QWidget*>(f.ClearButton(n)),
                              static_cast<QWidget*>(f.StopButton(n)), static_cast<QWidget*>(f.LoadButton(n))}) {
      ASSERT_EQ(w, expected) << w->objectName().toStdString();
      w = w->nextInFocusChain();
      while (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&f)) w = w->nextInFocusChain();
    }
  }
}

TEST_F(OperatorView, DroppedFilesLoadAsLoadDoesIntoTheSlotAndTheNextEmptyOnes) {
  const QString one = MakeCart(m_env, "One.wav", 1), two = MakeCart(m_env, "Two.wav", 2),
                three = MakeCart(m_env, "Three.wav", 3), held = MakeCart(m_env, "Held.wav", 1);
  StoreCart(0, 6, held);
  TForm1& f = Start();
  // One file onto a slot's Load button: that slot, stored as a Load stores.
  Drop(f.LoadButton(2), {one});
  EXPECT_EQ(f.SlotFile(2), one.toStdString());
  EXPECT_EQ(f.PlayButton(2)->text(), "One.wav");
  EXPECT_EQ(StoredText(cuewell::app::SlotValueName(0, 2)), one.toStdString());
  EXPECT_EQ(StoredText(cuewell::app::DirectoryValueName(0)), m_env.PathStd(""));
  // Three onto slot 5's Play button: 5, then 7 and 8 (6 holds a cart).
  Drop(f.PlayButton(5), {two, three, one});
  EXPECT_EQ(f.SlotFile(5), two.toStdString());
  EXPECT_EQ(f.SlotFile(6), held.toStdString());
  EXPECT_EQ(f.SlotFile(7), three.toStdString());
  EXPECT_EQ(f.SlotFile(8), one.toStdString());
  EXPECT_EQ(StoredText(cuewell::app::SlotValueName(0, 7)), three.toStdString());
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("|").toStdString();
  // A bad file: the slot keeps its cart, and the error box of a Load names it.
  const QString bad = m_env.Path("Bad.wav");
  {
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a sound at all");
  }
  // A drop on slot 2's progress bar also targets slot 2. The unreadable file leaves One.wav in
  // place and raises exactly one box naming the file and the slot.
  Drop(f.ProgressBar(2), {bad});
  EXPECT_EQ(f.SlotFile(2), one.toStdString());
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_TRUE(m_answers.Boxes()[0].contains("Bad.wav")) << m_answers.Boxes()[0].toStdString();
  EXPECT_TRUE(m_answers.Boxes()[0].contains("Slot 2")) << m_answers.Boxes()[0].toStdString();
  // More files than empty slots: the rest is named in one box.
  m_answers.ClearBoxes();
  // Slot 16 is the last slot, so Two.wav fills it and Three.wav has nowhere to go; it is named in
  // a single box.
  Drop(f.PlayButton(16), {two, three});
  EXPECT_EQ(f.SlotFile(16), two.toStdString());
  ASSERT_EQ(m_answers.Boxes().size(), 1);
  EXPECT_TRUE(m_answers.Boxes()[0].contains("Three.wav")) << m_answers.Boxes()[0].toStdString();
}

}  // namespace

namespace {

TEST(SkinNames, EveryItemHasItsOwnReadableNameBesideItsNumber) {
  TestEnvironment settings;
  struct NoSkinAfter {
    ~NoSkinAfter() { qApp->setStyleSheet(QString()); }
  } restore;
  cuewell::app::TfOutfitSpec chooser;
  // The chooser window has a fixed 229 × 334 size.
  EXPECT_EQ(chooser.size(), QSize(229, 334));
  QSet<QString> names;
  for (int i = 0; i < cuewell::app::kSkinCount; ++i) {
    const QString name = cuewell::app::SkinName(i);
    EXPECT_FALSE(name.isEmpty()) << i;
    names.insert(name);
    // Item captions count from 1 while skin indexes count from 0, so index 4 is Skin5.
    EXPECT_EQ(chooser.Items[static_cast<size_t>(i)]->text(), QStringLiteral("Skin%1").arg(i + 1));
    EXPECT_EQ(chooser.Items[static_cast<size_t>(i)]->accessibleName(),
              QStringLiteral("Skin%1, %2").arg(i + 1).arg(name));
  }
  // The set holds as many names as there are skins only if every name is distinct.
  EXPECT_EQ(names.size(), cuewell::app::kSkinCount);
  EXPECT_EQ(cuewell::app::SkinName(11), "On Air");
  EXPECT_EQ(cuewell::app::SkinName(4), "Daylight");
  // Index 14 has no name and gives an empty string.
  EXPECT_EQ(cuewell::app::SkinName(14), "");
  // Before any click the label shows On Air, the name of skin 11.
  EXPECT_EQ(chooser.SkinNameLabel->text(), "On Air");
  chooser.show();
  chooser.Items[4]->click();
  EXPECT_EQ(chooser.SkinNameLabel->text(), "Daylight");
  // Pointing at another item names it until the pointer leaves.
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);
  // Entering item 8 shows its name. Leaving returns the label to the chosen skin, not to the last
  // one pointed at.
  QCoreApplication::sendEvent(chooser.Items[8], &enter);
  EXPECT_EQ(chooser.SkinNameLabel->text(), "High Contrast Dark");
  QCoreApplication::sendEvent(chooser.Items[8], &leave);
  EXPECT_EQ(chooser.SkinNameLabel->text(), "Daylight");
  // The click stored index 4 as "skin"; the −1 default would show if nothing had been written.
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "skin", TMMVariant(int32_t{-1})).AsInteger(),
            4);
}

}  // namespace

namespace {

TEST(CartFormat, NamesCodecRateAndChannelsOfTheFileItself) {
  TestEnvironment env;
  const QString wav = env.Path("mono.wav"), mp3 = env.Path("stereo.mp3"), src = env.Path("src.wav");
  // An 8-bit mono WAV at 22050 Hz, and a 192 kbit/s stereo MP3 made from a 48000 Hz source, so the
  // format text must come from each file.
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "22050", "-c", "1", "-b", "8", wav, "synth", "1", "sine", "440"}));
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", src, "synth", "1", "sine", "440"}));
  ASSERT_TRUE(RunTool("lame", {"--quiet", "-b", "192", src, mp3}));
  struct Case {
    QString file;
    const char* format;
  };
  const Case cases[] = {
      {wav, "WAVE PCM 8-bit, 22050 Hz, mono"},
      {mp3, "MPEG layer 3, 192 kbit/s, 48000 Hz, stereo"},
  };
  cuewell::player::TPlayerSetup setup;
  // The player is built with an empty registry key.
  setup.RegistryKey = "";
  cuewell::player::TPlayer player(nullptr, setup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    // Both files load into slot 4, each load replacing the last.
    ASSERT_TRUE(player.Load(4, c.file.toStdString()));
    EXPECT_EQ(player.CartInfo(4).Format, c.format);
    EXPECT_EQ(player.CartInfo(4).Path, c.file.toStdString());
    // Allows 60 ms either way, because an MP3's length can differ from the 1 s source by the
    // encoder's padding.
    EXPECT_NEAR(player.CartInfo(4).LengthMs, 1000, 60);
  }
  // Clear empties both the path and the format of the slot's info.
  player.Clear(4);
  EXPECT_EQ(player.CartInfo(4).Path, "");
  EXPECT_EQ(player.CartInfo(4).Format, "");
}

}  // namespace

namespace {

TEST(WindowScaleRule, FactorFitsBothWaysAndNeverGoesBelowThreeQuarters) {
  const QSize base(1024, 700);
  struct Case {
    QSize client;
    double scale;
  };
  const Case cases[] = {{{1024, 700}, 1.0},         {{1024, 900}, 1.0}, {{2048, 700}, 1.0}, {{1536, 1050}, 1.5},
                        {{1536, 900}, 900.0 / 700}, {{768, 525}, 0.75}, {{500, 300}, 0.75}};
  // The factor is the smaller of width/1024 and height/700, but not below 0.75. For example, 1536
  // × 900 gives min(1.5, 1.286) = 900/700, 2048 × 700 gives 1.0, and 500 × 300 gives 0.75.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cuewell::app::ScaleFor(c.client, base), c.scale) << c.client.width();
  // Edges are scaled, not sizes: neighbours 24..169 and 169..(next) stay touching.
  EXPECT_EQ(cuewell::app::ScaledRect(QRect(24, 8, 145, 81), 1.5), QRect(36, 12, 218, 122));
  EXPECT_EQ(cuewell::app::ScaledRect(QRect(24, 8, 145, 81), 1.0), QRect(24, 8, 145, 81));
  // The sizes follow a base of 1024 × 744 with lights and 1024 × 650 without: 0.75 × 744 = 558,
  // 1.5 × 744 = 1116, and 0.75 × 650 = 487.5 → 488 at the minimum width.
  EXPECT_EQ(cuewell::app::MinimumWindowSize(true), QSize(768, 558));
  EXPECT_EQ(cuewell::app::WindowSizeFor(1536, true), QSize(1536, 1116));
  EXPECT_EQ(cuewell::app::WindowSizeFor(1024, false), QSize(1024, 650));
  EXPECT_EQ(cuewell::app::WindowSizeFor(100, false), QSize(768, 488));
}

// Reuses the OperatorView fixture's helpers for scaled-window checks.
class ScaledWindow : public OperatorView {};

TEST_F(ScaledWindow, ControlsAndDisplaysScaleWithTheWindowAndTheSizeComesBack) {
  const QString cart = MakeCart(m_env, "Traffic Bed.wav", 5);
  StoreCart(0, 1, cart);
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, "Light", true);
  TForm1& f = Start();
  ASSERT_EQ(f.size(), QSize(1024, cuewell::app::kHeightWithLights));
  const QFont font100 = f.PlayButton(1)->font();
  struct Case {
    int width;
    double scale;
  };
  for (const Case& c : {Case{1536, 1.5}, Case{768, 0.75}, Case{1024, 1.0}}) {
    SCOPED_TRACE(c.width);
    f.resize(cuewell::app::WindowSizeFor(c.width, true));
    // The scale follows a resize only once events are processed, so the test waits for it.
    ASSERT_TRUE(WaitUntil([&] { return f.WindowScale->Scale() == c.scale; }));
    // Each pair sets a widget's geometry against its 100% rectangle scaled by the current factor.
    const QRect expect[][2] = {
        {f.PlayButton(16)->geometry(), cuewell::app::ScaledRect(QRect(800, 368, 145, 81), c.scale)},
        {f.ProgressBar(6)->geometry(), cuewell::app::ScaledRect(QRect(282, 211, 145, 9), c.scale)},
        {f.LevelView(17)->geometry(), cuewell::app::ScaledRect(QRect(16, 510, 417, 16), c.scale)},
        {f.MMLevelScale1View->geometry(), cuewell::app::ScaledRect(QRect(16, 526, 417, 13), c.scale)},
        {f.MMLight1View->geometry(), cuewell::app::ScaledRect(QRect(656, 599, 345, 90), c.scale)},
        {f.Button2->geometry(), cuewell::app::ScaledRect(QRect(800, 560, 145, 25), c.scale)},
    };
    for (const auto& [is, should] : expect) EXPECT_EQ(is, should);
    // Everything lies inside the client area; the displays draw at their new size.
    EXPECT_LE(f.MMLight1View->geometry().bottom(), f.centralWidget()->height());
    // The displays' images are resized too, so they draw at the widget's new size.
    EXPECT_EQ(f.MMLight1View->Image().size(), f.MMLight1View->size());
    EXPECT_EQ(f.LevelView(1)->Image().size(), f.LevelView(1)->size());
    // Text scales too, and stays legible at 75%.
    EXPECT_NEAR(f.PlayButton(1)->font().pointSizeF(), font100.pointSizeF() * c.scale, 0.01);
    // At 0.75 the scaled font must still be at least 9 px high.
    EXPECT_GE(QFontMetrics(f.PlayButton(1)->font()).height(), 9);
  }
  // The window's own minimum is the 75% window.
  EXPECT_EQ(f.minimumSize(), cuewell::app::MinimumWindowSize(true));
  f.resize(cuewell::app::WindowSizeFor(1152, true));
  // 1152 / 1024 gives a factor of 1.125.
  ASSERT_TRUE(WaitUntil([&] { return f.WindowScale->Scale() == 1.125; }));
  f.move(40, 30);
  const QRect placed = f.geometry();
  Restart();
  TForm1& g = *m_form;
  EXPECT_EQ(StoredInt("WindowWidth"), 1152);
  // On restart the stored width 1152 gives a height of 1.125 × 744 = 837, and the stored position
  // comes back as well.
  EXPECT_EQ(g.size(), QSize(1152, 837));
  EXPECT_EQ(g.geometry().topLeft(), placed.topLeft());
  ASSERT_TRUE(WaitUntil([&] { return g.WindowScale->Scale() == 1.125; }));
  EXPECT_EQ(g.PlayButton(16)->geometry(), cuewell::app::ScaledRect(QRect(800, 368, 145, 81), 1.125));
  // The lights off and on keep the scale.
  QTest::mouseClick(g.CheckBox1, Qt::LeftButton);
  // Without lights the height is 1.125 × 650 = 731.25 → 731; turning the lights back on returns it
  // to 837.
  EXPECT_EQ(g.size(), QSize(1152, 731));
  QTest::mouseClick(g.CheckBox1, Qt::LeftButton);
  EXPECT_EQ(g.size(), QSize(1152, 837));
}

}  // namespace
