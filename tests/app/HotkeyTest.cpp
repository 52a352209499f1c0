// The key table, the hotkey editor's fields and the key filter that fires
// slots, driven with real key events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "app/uHotky.h"

using namespace cuewell::app;

namespace {

// Sends a press and a release straight to target with sendEvent, so the application's event
// filters and the target see them at once, with no event loop turning.
void Press(QWidget* target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
           const QString& text = {}, bool autoRepeat = false) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text, autoRepeat);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text, autoRepeat);
  QApplication::sendEvent(target, &release);
}

// One row of the table: a key and its modifiers, the code expected, and the text that code must
// read as.
struct KeyCase {
  int key;
  Qt::KeyboardModifiers mods;
  uint16_t value;
  const char* text;
};

}  // namespace

TEST(HotkeyTable, KeysGiveVirtualKeyCodesAndReadableText) {
  const Qt::KeyboardModifiers kp = Qt::KeypadModifier;
  // Modifiers are high bits over the key code, Ctrl 0x4000, Shift 0x2000 and Alt 0x8000: Ctrl+A is
  // 0x4000 + 0x41 = 16449, Ctrl+Alt+Shift+Page Up is 0xE000 + 0x21 = 0xE021. F1..F24 run from 112
  // to 0x87, keypad digits from 0x60, and Return and keypad Enter both give 0x0D.
  const KeyCase cases[] = {
      {Qt::Key_A, Qt::NoModifier, 0x41, "A"},
      {Qt::Key_A, Qt::ControlModifier, 16449, "Ctrl+A"},
      {Qt::Key_D, Qt::ControlModifier, 16452, "Ctrl+D"},
      {Qt::Key_7, Qt::NoModifier, 0x37, "7"},
      {Qt::Key_F1, Qt::NoModifier, 112, "F1"},
      {Qt::Key_F5, Qt::NoModifier, 116, "F5"},
      {Qt::Key_F24, Qt::NoModifier, 0x87, "F24"},
      {Qt::Key_F3, Qt::ShiftModifier, 0x2000 | 114, "Shift+F3"},
      {Qt::Key_1, kp, 0x61, "Num 1"},
      {Qt::Key_0, kp, 0x60, "Num 0"},
      {Qt::Key_Plus, kp, 0x6B, "Num +"},
      {Qt::Key_Asterisk, kp, 0x6A, "Num *"},
      {Qt::Key_Minus, kp, 0x6D, "Num -"},
      {Qt::Key_Slash, kp, 0x6F, "Num /"},
      {Qt::Key_Period, kp, 0x6E, "Num ."},
      {Qt::Key_Enter, kp, 0x0D, "Enter"},
      {Qt::Key_Return, Qt::NoModifier, 0x0D, "Enter"},
      {Qt::Key_Space, Qt::NoModifier, 0x20, "Space"},
      {Qt::Key_Tab, Qt::NoModifier, 0x09, "Tab"},
      {Qt::Key_Insert, Qt::NoModifier, 0x2D, "Insert"},
      {Qt::Key_Delete, Qt::NoModifier, 0x2E, "Delete"},
      {Qt::Key_Home, Qt::NoModifier, 0x24, "Home"},
      {Qt::Key_End, Qt::NoModifier, 0x23, "End"},
      {Qt::Key_PageUp, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, 0xE021,
       "Ctrl+Alt+Shift+Page Up"},
      {Qt::Key_PageDown, Qt::NoModifier, 0x22, "Page Down"},
      {Qt::Key_Left, Qt::NoModifier, 0x25, "Left"},
      {Qt::Key_Up, Qt::NoModifier, 0x26, "Up"},
      {Qt::Key_Right, Qt::NoModifier, 0x27, "Right"},
      {Qt::Key_Down, Qt::AltModifier, 0x8028, "Alt+Down"},
      {Qt::Key_Escape, Qt::NoModifier, 0x1B, "Esc"},
      // Punctuation: a shifted symbol is its key with Shift.
      {Qt::Key_Semicolon, Qt::NoModifier, 0xBA, ";"},
      {Qt::Key_Colon, Qt::ShiftModifier, 0x20BA, "Shift+;"},
      {Qt::Key_Exclam, Qt::ShiftModifier, 0x2031, "Shift+1"},
      {Qt::Key_Comma, Qt::NoModifier, 0xBC, ","},
      {Qt::Key_Minus, Qt::NoModifier, 0xBD, "-"},
      {Qt::Key_Equal, Qt::NoModifier, 0xBB, "="},
      {Qt::Key_BracketLeft, Qt::NoModifier, 0xDB, "["},
      {Qt::Key_Backslash, Qt::NoModifier, 0xDC, "\\"},
      {Qt::Key_Apostrophe, Qt::NoModifier, 0xDE, "'"},
      {Qt::Key_QuoteLeft, Qt::NoModifier, 0xC0, "`"},
      {Qt::Key_Slash, Qt::NoModifier, 0xBF, "/"},
      // Nothing for lone modifiers and keys outside the table.
      {Qt::Key_Shift, Qt::ShiftModifier, 0, "None"},
      {Qt::Key_Control, Qt::ControlModifier, 0, "None"},
      {Qt::Key_VolumeUp, Qt::NoModifier, 0, "None"},
  };
  // The text is made from the code alone, so each code must read back as the named text.
  for (const KeyCase& c : cases) {
    QKeyEvent event(QEvent::KeyPress, c.key, c.mods);
    const uint16_t value = HotkeyOfKeyEvent(event);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(HotkeyText(value).toStdString(), c.text);
  }
}

TEST(HotkeyEditor, StartsWithTheDefaultsInItsGeometry) {
  TfHotkeys editor;
  EXPECT_EQ(editor.windowTitle(), "Hotkey Editor");
  EXPECT_EQ(editor.size(), QSize(345, 366));
  // Slots 1..12 default to F1..F12 (111 + n, so slot 1 is 112) and slots 13..16 to Ctrl+A..Ctrl+D
  // (16449..16452).
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(editor.Hotkey(n), 111 + n) << n;
  for (int n = 13; n <= 16; ++n) EXPECT_EQ(editor.Hotkey(n), 16449 + n - 13) << n;
  // HotKey is zero-based: HotKey[0] is slot 1 and HotKey[15] is slot 16.
  EXPECT_EQ(editor.HotKey[0]->text(), "F1");
  EXPECT_EQ(editor.HotKey[15]->text(), "Ctrl+D");
  EXPECT_EQ(editor.HotKey[5]->geometry().topLeft(), QPoint(96, 80));
  EXPECT_EQ(editor.HotKey[12]->geometry().topLeft(), QPoint(24, 207));
  // Slots outside 1..16 read as 0.
  EXPECT_EQ(editor.Hotkey(0), 0);
  EXPECT_EQ(editor.Hotkey(17), 0);

  // Changed assignments live only in this window: a new one starts over.
  editor.SetHotkey(3, 0x41);
  TfHotkeys next;
  // 114 is slot 3's default F3, so the 0x41 set on the first editor did not carry over.
  EXPECT_EQ(next.Hotkey(3), 114);

  editor.show();
  ASSERT_TRUE(editor.isVisible());
  // Button1 hides the editor.
  editor.Button1->click();
  EXPECT_FALSE(editor.isVisible());
}

TEST(HotkeyEditor, FieldTakesTheNextCombinationTyped) {
  TfHotkeys editor;
  editor.show();
  THotKeyEdit* field = editor.HotKey[4];
  field->setFocus();
  QWidget* focusBefore = QApplication::focusWidget();

  Press(field, Qt::Key_X, Qt::ControlModifier | Qt::ShiftModifier);
  // Ctrl and Shift over X: 0x4000 | 0x2000 | 0x58 = 0x6058.
  EXPECT_EQ(field->HotKey(), 0x4000 | 0x2000 | 'X');
  EXPECT_EQ(field->text(), "Ctrl+Shift+X");

  // The keypad modifier tells this 1 apart: it gives 0x61, not 0x31.
  Press(field, Qt::Key_1, Qt::KeypadModifier, "1");
  EXPECT_EQ(field->text(), "Num 1");
  EXPECT_EQ(field->HotKey(), 0x61);

  // Lone modifiers, Escape and keys outside the table keep the value.
  for (int key : {int(Qt::Key_Control), int(Qt::Key_Escape), int(Qt::Key_VolumeDown)}) {
    Press(field, key);
    EXPECT_EQ(field->HotKey(), 0x61) << key;
  }

  // Tab is a hotkey, not a focus move, while the field has the focus.
  Press(field, Qt::Key_Tab);
  // The field holds Tab as 0x09, and the focus stays on the widget that had it before the press.
  EXPECT_EQ(field->HotKey(), 0x09);
  EXPECT_EQ(field->text(), "Tab");
  EXPECT_EQ(QApplication::focusWidget(), focusBefore);
}

namespace {

// A stand-in main window: a field with the focus and a plain button.
struct FilterRig {
  QWidget window;
  QLineEdit* field;
  QPushButton* button;
  TfHotkeys editor;
  bool enabled = true;
  int escapes = 0;
  std::vector<int> plays;
  THotkeyFilter filter;

  // filter is declared after editor and the counters, so the callbacks it gets, which capture
  // this, find them built: it asks enabled, counts Escapes, looks slots up in editor and records
  // each slot played.
  FilterRig()
      : field(new QLineEdit(&window)),
        button(new QPushButton("Play", &window)),
        filter(&window, THotkeyFilter::Callbacks{
                            [this] { return enabled; },
                            [this] { ++escapes; },
                            [this](int n) { return editor.Hotkey(n); },
                            [this](int n) { plays.push_back(n); },
                        }) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    layout->addWidget(button);
    // Installed on the whole application, so it sees each key event before the widget it is sent
    // to.
    qApp->installEventFilter(&filter);
    window.show();
    field->setFocus();
  }
  // The filter is taken off the application before the members its callbacks use are destroyed.
  ~FilterRig() { qApp->removeEventFilter(&filter); }
};

}  // namespace

TEST(HotkeyFilter, CombinationsPlayTheirSlotsOnce) {
  FilterRig rig;
  // F3 travels from the field (which ignores it) up to the window: one play.
  Press(rig.field, Qt::Key_F3);
  // Ctrl+B is 16450, slot 14's default; F12 sent to the window itself plays slot 12.
  Press(rig.field, Qt::Key_B, Qt::ControlModifier);
  Press(&rig.window, Qt::Key_F12);
  EXPECT_EQ(rig.plays, (std::vector<int>{3, 14, 12}));

  rig.plays.clear();
  // A plain letter and Shift+F3 (0x2000 | 114) match no slot, so nothing plays.
  Press(rig.field, Qt::Key_B, Qt::NoModifier, "b");
  Press(rig.field, Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_TRUE(rig.plays.empty());
  EXPECT_EQ(rig.escapes, 0);
}

TEST(HotkeyFilter, KeysStillReachTheFocusedField) {
  FilterRig rig;
  // 'Q' is 0x51, the code of Q with no modifier.
  rig.editor.SetHotkey(1, 'Q');
  Press(rig.field, Qt::Key_Q, Qt::NoModifier, "q");
  Press(rig.field, Qt::Key_W, Qt::NoModifier, "w");
  // The filter lets the key through: the field still gets both letters while Q also plays slot 1.
  EXPECT_EQ(rig.field->text(), "qw");
  EXPECT_EQ(rig.plays, (std::vector<int>{1}));
}

// One key fires one slot: given to another slot it moves there, and the
// editor says from where.
TEST(HotkeyFilter, AKeyGivenToASecondSlotMovesThere) {
  FilterRig rig;
  // 112 is F1, slot 1's default, so slot 1 loses it and reads 0.
  rig.editor.SetHotkey(2, 112);
  EXPECT_EQ(rig.editor.Hotkey(1), 0);
  EXPECT_EQ(rig.editor.MoveNote->text(), "F1 moved from File 1 to File 2; File 1 has no hotkey now.");
  rig.editor.show();
  rig.editor.HotKey[4]->setFocus();
  // Typing F1 into slot 5's field moves it again, this time from slot 2, which then shows None.
  Press(rig.editor.HotKey[4], Qt::Key_F1);
  EXPECT_EQ(rig.editor.Hotkey(5), 112);
  EXPECT_EQ(rig.editor.Hotkey(2), 0);
  EXPECT_EQ(rig.editor.HotKey[1]->text(), "None");
  EXPECT_EQ(rig.editor.MoveNote->text(), "F1 moved from File 2 to File 5; File 2 has no hotkey now.");
  // Back in the main window, F1 plays slot 5 only.
  rig.window.activateWindow();
  rig.field->setFocus();
  Press(rig.field, Qt::Key_F1);
  EXPECT_EQ(rig.plays, (std::vector<int>{5}));
}

TEST(HotkeyFilter, EscapeClosesOnlyWhileHotkeysAreOn) {
  FilterRig rig;
  // Escape goes to the escape callback, not to a slot.
  Press(rig.field, Qt::Key_Escape);
  EXPECT_EQ(rig.escapes, 1);
  EXPECT_TRUE(rig.plays.empty());

  // While the enabled callback returns false, Escape, F3 and Ctrl+A are all passed over.
  rig.enabled = false;
  Press(rig.field, Qt::Key_Escape);
  Press(rig.field, Qt::Key_F3);
  Press(rig.field, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(rig.escapes, 1);
  EXPECT_TRUE(rig.plays.empty());
}

TEST(HotkeyFilter, OtherWindowsAndHeldKeysPlayNothing) {
  FilterRig rig;
  // Typing a key into the hotkey editor assigns it; it does not fire a slot.
  rig.editor.show();
  rig.editor.HotKey[0]->setFocus();
  // F3 typed into the editor's first field sets slot 1 to 114 and plays nothing.
  Press(rig.editor.HotKey[0], Qt::Key_F3);
  EXPECT_EQ(rig.editor.Hotkey(1), 114);
  // A held key repeats; the slot started once is not restarted.
  Press(rig.field, Qt::Key_F4, Qt::NoModifier, {}, true);
  // The auto-repeated F4, slot 4's default (115), played nothing either.
  EXPECT_TRUE(rig.plays.empty());
}
