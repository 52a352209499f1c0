/*
 * Turns key presses into 16-bit hotkey values and uses them in three places. VirtualKeyOfQtKey and
 * HotkeyOfKeyEvent map a Qt key plus modifiers to a value, and HotkeyText turns a value back into
 * text. THotKeyEdit captures one value per field. TfHotkeys lays out sixteen fields, and through
 * each field's HotKeyChanged signal it keeps a key on one slot at a time. THotkeyFilter watches
 * application-wide key presses for one window, counts each press once despite Qt's propagation to
 * parents, and calls the owner's callbacks to play every slot holding that value.
 */
#include "app/uHotky.h"

#include <QApplication>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace cuewell::app {

namespace {

// Virtual-key codes outside the letters and digits (which are their ASCII
// upper-case characters).
enum : uint8_t {
  VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_PAUSE = 0x13, VK_ESCAPE = 0x1B,
  VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
  VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
  VK_DELETE = 0x2E, VK_NUMPAD0 = 0x60, VK_MULTIPLY = 0x6A, VK_ADD = 0x6B,
  VK_SUBTRACT = 0x6D, VK_DECIMAL = 0x6E, VK_DIVIDE = 0x6F, VK_F1 = 0x70, VK_F24 = 0x87,
  VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB, VK_OEM_COMMA = 0xBC, VK_OEM_MINUS = 0xBD,
  VK_OEM_PERIOD = 0xBE, VK_OEM_2 = 0xBF, VK_OEM_3 = 0xC0, VK_OEM_4 = 0xDB,
  VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD, VK_OEM_7 = 0xDE,
};

// One row per Qt key; several Qt keys may share a code, such as Tab and Backtab, or a symbol and
// its shifted partner.
struct KeyRow {
  int qtKey;
  uint8_t vk;
  uint8_t keypadVk;  // the code when the key comes from the number block; 0: same as vk
};

// The one table between Qt keys and virtual-key codes (besides the letters,
// digits and function keys, which are ranges). Shifted symbols share the
// code of the key that carries them on a US keyboard.
constexpr KeyRow kKeys[] = {
    {Qt::Key_Backspace, VK_BACK, 0},       {Qt::Key_Tab, VK_TAB, 0},
    {Qt::Key_Backtab, VK_TAB, 0},          {Qt::Key_Return, VK_RETURN, 0},
    {Qt::Key_Enter, VK_RETURN, 0},         {Qt::Key_Pause, VK_PAUSE, 0},
    {Qt::Key_Escape, VK_ESCAPE, 0},        {Qt::Key_Space, VK_SPACE, 0},
    {Qt::Key_PageUp, VK_PRIOR, 0},         {Qt::Key_PageDown, VK_NEXT, 0},
    {Qt::Key_End, VK_END, 0},              {Qt::Key_Home, VK_HOME, 0},
    {Qt::Key_Left, VK_LEFT, 0},            {Qt::Key_Up, VK_UP, 0},
    {Qt::Key_Right, VK_RIGHT, 0},          {Qt::Key_Down, VK_DOWN, 0},
    {Qt::Key_Insert, VK_INSERT, 0},        {Qt::Key_Delete, VK_DELETE, 0},
    {Qt::Key_Asterisk, '8', VK_MULTIPLY},  {Qt::Key_Plus, VK_OEM_PLUS, VK_ADD},
    {Qt::Key_Minus, VK_OEM_MINUS, VK_SUBTRACT}, {Qt::Key_Period, VK_OEM_PERIOD, VK_DECIMAL},
    {Qt::Key_Comma, VK_OEM_COMMA, VK_DECIMAL}, {Qt::Key_Slash, VK_OEM_2, VK_DIVIDE},
    {Qt::Key_Semicolon, VK_OEM_1, 0},      {Qt::Key_Colon, VK_OEM_1, 0},
    {Qt::Key_Equal, VK_OEM_PLUS, 0},       {Qt::Key_Less, VK_OEM_COMMA, 0},
    {Qt::Key_Underscore, VK_OEM_MINUS, 0}, {Qt::Key_Greater, VK_OEM_PERIOD, 0},
    {Qt::Key_Question, VK_OEM_2, 0},       {Qt::Key_QuoteLeft, VK_OEM_3, 0},
    {Qt::Key_AsciiTilde, VK_OEM_3, 0},     {Qt::Key_BracketLeft, VK_OEM_4, 0},
    {Qt::Key_BraceLeft, VK_OEM_4, 0},      {Qt::Key_Backslash, VK_OEM_5, 0},
    {Qt::Key_Bar, VK_OEM_5, 0},            {Qt::Key_BracketRight, VK_OEM_6, 0},
    {Qt::Key_BraceRight, VK_OEM_6, 0},     {Qt::Key_Apostrophe, VK_OEM_7, 0},
    {Qt::Key_QuoteDbl, VK_OEM_7, 0},       {Qt::Key_Exclam, '1', 0},
    {Qt::Key_At, '2', 0},                  {Qt::Key_NumberSign, '3', 0},
    {Qt::Key_Dollar, '4', 0},              {Qt::Key_Percent, '5', 0},
    {Qt::Key_AsciiCircum, '6', 0},         {Qt::Key_Ampersand, '7', 0},
    {Qt::Key_ParenLeft, '9', 0},           {Qt::Key_ParenRight, '0', 0},
};

// One display name per virtual-key code, searched by VirtualKeyName.
struct NameRow {
  uint8_t vk;
  const char* name;
};

// Names of the codes that are not a printable character of their own.
constexpr NameRow kNames[] = {
    {VK_BACK, "Backspace"}, {VK_TAB, "Tab"},         {VK_RETURN, "Enter"},
    {VK_PAUSE, "Pause"},    {VK_ESCAPE, "Esc"},      {VK_SPACE, "Space"},
    {VK_PRIOR, "Page Up"},  {VK_NEXT, "Page Down"},  {VK_END, "End"},
    {VK_HOME, "Home"},      {VK_LEFT, "Left"},       {VK_UP, "Up"},
    {VK_RIGHT, "Right"},    {VK_DOWN, "Down"},       {VK_INSERT, "Insert"},
    {VK_DELETE, "Delete"},  {VK_MULTIPLY, "Num *"},  {VK_ADD, "Num +"},
    {VK_SUBTRACT, "Num -"}, {VK_DECIMAL, "Num ."},   {VK_DIVIDE, "Num /"},
    {VK_OEM_1, ";"},        {VK_OEM_PLUS, "="},      {VK_OEM_COMMA, ","},
    {VK_OEM_MINUS, "-"},    {VK_OEM_PERIOD, "."},    {VK_OEM_2, "/"},
    {VK_OEM_3, "`"},        {VK_OEM_4, "["},         {VK_OEM_5, "\\"},
    {VK_OEM_6, "]"},        {VK_OEM_7, "'"},
};

// Tries ranges first, then the name table, then a decimal fallback: 0x63 gives "Num 3", 0x74 gives
// "F5" (0x74 - 0x70 + 1), and a code without a name, such as 0xC1, gives "Key 193".
QString VirtualKeyName(uint8_t vk) {
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return QString(QChar(vk));
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return QStringLiteral("Num %1").arg(vk - VK_NUMPAD0);
  if (vk >= VK_F1 && vk <= VK_F24) return QStringLiteral("F%1").arg(vk - VK_F1 + 1);
  for (const NameRow& row : kNames) {
    if (row.vk == vk) return QString::fromLatin1(row.name);
  }
  return QStringLiteral("Key %1").arg(vk);
}

// These keys only qualify another key, so a lone press of one yields no hotkey and cannot
// overwrite a field while the user is still building a combination.
bool IsModifierKey(int qtKey) {
  return qtKey == Qt::Key_Shift || qtKey == Qt::Key_Control || qtKey == Qt::Key_Alt ||
         qtKey == Qt::Key_Meta || qtKey == Qt::Key_AltGr || qtKey == Qt::Key_Super_L ||
         qtKey == Qt::Key_Super_R || qtKey == Qt::Key_CapsLock || qtKey == Qt::Key_NumLock;
}

}  // namespace

// Letters, digits and F1..F24 are contiguous in both Qt and virtual-key numbering, so they map by
// offset: Key_F5 gives 0x70 + 4 = 0x74, and Key_3 gives '3', or 0x63 with keypad.
uint8_t VirtualKeyOfQtKey(int qtKey, bool keypad) {
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return static_cast<uint8_t>('A' + (qtKey - Qt::Key_A));
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
    const int digit = qtKey - Qt::Key_0;
    return static_cast<uint8_t>(keypad ? VK_NUMPAD0 + digit : '0' + digit);
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return static_cast<uint8_t>(VK_F1 + (qtKey - Qt::Key_F1));
  for (const KeyRow& row : kKeys) {
    // The first matching row wins; its keypad code is used only when keypad is set and the row has
    // one, so Key_Plus gives VK_ADD from the number block and VK_OEM_PLUS otherwise.
    if (row.qtKey == qtKey) return keypad && row.keypadVk ? row.keypadVk : row.vk;
  }
  return 0;
}

uint16_t HotkeyOfKeyEvent(const QKeyEvent& event) {
  if (IsModifierKey(event.key())) return 0;
  const Qt::KeyboardModifiers mods = event.modifiers();
  // KeypadModifier only chooses the code and adds no bit, and Meta is not encoded at all.
  const uint8_t vk = VirtualKeyOfQtKey(event.key(), mods.testFlag(Qt::KeypadModifier));
  if (vk == 0) return 0;
  uint16_t value = vk;
  // Example: Ctrl+Shift+F2 gives 0x71 | 0x2000 | 0x4000 = 0x6071.
  if (mods.testFlag(Qt::ShiftModifier)) value |= kHotkeyShift;
  if (mods.testFlag(Qt::ControlModifier)) value |= kHotkeyCtrl;
  if (mods.testFlag(Qt::AltModifier)) value |= kHotkeyAlt;
  return value;
}

QString HotkeyText(uint16_t hotkey) {
  // The modifier bits alone do not make a hotkey: a value whose low byte is 0 reads "None".
  const uint8_t vk = static_cast<uint8_t>(hotkey & 0xFF);
  if (vk == 0) return QStringLiteral("None");
  QString text;
  // The text always lists Ctrl, Alt, Shift in this order, whatever the bit order: 0x6071 reads
  // "Ctrl+Shift+F2".
  if (hotkey & kHotkeyCtrl) text += QStringLiteral("Ctrl+");
  if (hotkey & kHotkeyAlt) text += QStringLiteral("Alt+");
  if (hotkey & kHotkeyShift) text += QStringLiteral("Shift+");
  return text + VirtualKeyName(vk);
}

// --- THotKeyEdit ----------------------------------------------------------------

THotKeyEdit::THotKeyEdit(QWidget* parent) : QLineEdit(parent) {
  // Read-only so that typed characters never enter the text; keys reach keyPressEvent instead.
  setReadOnly(true);
  setContextMenuPolicy(Qt::NoContextMenu);
  setFocusPolicy(Qt::StrongFocus);
  // m_hotKey already starts at 0, so this only shows "None" and emits no signal.
  SetHotKey(0);
}

// The signal fires only on a real change, so setting a field to its current value never triggers
// the move logic in TfHotkeys.
void THotKeyEdit::SetHotKey(uint16_t value) {
  const bool changed = value != m_hotKey;
  m_hotKey = value;
  setText(HotkeyText(value));
  setToolTip(text());
  // Keeps the start of long texts such as "Ctrl+Alt+Shift+Page Up" in view.
  setCursorPosition(0);
  if (changed) emit HotKeyChanged(value);
}

bool THotKeyEdit::event(QEvent* e) {
  // Tab and Backtab are hotkeys too: take them before focus navigation does.
  if (e->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      // Handled here because QWidget::event would otherwise use Tab and Backtab to move the focus
      // before keyPressEvent sees them.
      keyPressEvent(key);
      return true;
    }
  }
  if (e->type() == QEvent::ShortcutOverride) {
    // Every combination typed here is a value, never a shortcut of a window.
    e->accept();
    return true;
  }
  return QLineEdit::event(e);
}

void THotKeyEdit::keyPressEvent(QKeyEvent* e) {
  const uint16_t value = HotkeyOfKeyEvent(*e);
  // Escape is ignored with any modifiers, since only the low byte is checked; ignored presses go
  // on to the parent widget.
  if (value == 0 || (value & 0xFF) == kVkEscape) {
    e->ignore();
    return;
  }
  SetHotKey(value);
  e->accept();
}

// Releases are consumed so that they do not reach the parent.
void THotKeyEdit::keyReleaseEvent(QKeyEvent* e) { e->accept(); }

// --- TfHotkeys --------------------------------------------------------------------

namespace {

// Sizes the label to its text, then places its top-left corner at x, y; the font is set before
// adjustSize so the size fits the bold text.
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, bool bold) {
  auto* label = new QLabel(text, parent);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  label->adjustSize();
  label->move(x, y);
  return label;
}

}  // namespace

// Slots 1..12 get F1..F12 (0x70..0x7B), slots 13..16 get Ctrl+A..Ctrl+D (slot 13 is 0x4000 | 'A' =
// 0x4041), and anything else gets 0.
uint16_t TfHotkeys::DefaultHotkey(int slot) {
  if (slot >= 1 && slot <= 12) return static_cast<uint16_t>(VK_F1 + slot - 1);
  if (slot >= 13 && slot <= 16) return static_cast<uint16_t>(kHotkeyCtrl | ('A' + slot - 13));
  return 0;
}

TfHotkeys::TfHotkeys(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("fHotkeys");
  setWindowTitle("Hotkey Editor");
  setFixedSize(345, 366);
  // Column x and row y for the 4 x 4 grid; each label sits 16 pixels above its field. Slot 6 (i =
  // 5) is row 1, column 1: field at 96, 80, label at 96, 64.
  static constexpr int kLeft[4] = {24, 96, 168, 240};
  static constexpr int kTop[4] = {24, 80, 136, 207};
  for (int i = 0; i < kSlots; ++i) {
    const int row = i / 4, col = i % 4;
    auto* label = new QLabel(QStringLiteral("File %1").arg(i + 1), this);
    label->setGeometry(kLeft[col], kTop[row] - 16, 64, 15);
    auto* field = new THotKeyEdit(this);
    field->setObjectName(QStringLiteral("HotKey%1").arg(i + 1));
    field->setGeometry(kLeft[col], kTop[row], 64, 22);
    // The default is set before the signal is connected, so filling the grid never runs
    // HotkeyTaken.
    field->SetHotKey(DefaultHotkey(i + 1));
    HotKey[static_cast<size_t>(i)] = field;
    connect(field, &THotKeyEdit::HotKeyChanged, this, [this, i](uint16_t value) { HotkeyTaken(i + 1, value); });
  }
  // Only focus moving onto a field changes m_selected; focus moving to the Learn button or
  // elsewhere keeps the last field, which is what Learn targets.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    for (int n = 1; n <= kSlots; ++n) {
      if (now && now == HotKey[static_cast<size_t>(n - 1)]) m_selected = n;
    }
  });
  MakeLabel(this, "We recommend to use the Numberblock 1-4", 24, 168, true);
  // The two lines of help fill the window's width: a little smaller type.
  for (QLabel* help : {MakeLabel(this, "To assign a Hotkey click on one of the fileboxes,", 26, 244, true),
                       MakeLabel(this, "then choose the key you want by hitting it.", 26, 260, true)}) {
    // MakeLabel already sized the label for bold text; after shrinking the type to 90%, the size
    // is recomputed.
    QFont f = help->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    help->setFont(f);
    help->adjustSize();
  }
  QLabel* esc = MakeLabel(this, "ESC stops all files", 26, 284, true);
  esc->setObjectName("EscLabel");
  // Red without a skin; each skin gives it its own readable red by name.
  QPalette red = esc->palette();
  red.setColor(QPalette::WindowText, QColor(0xC0, 0, 0));
  esc->setPalette(red);
  Button1 = new QPushButton("Okay", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(216, 286, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QWidget::hide);
  MoveNote = new QLabel(this);
  MoveNote->setObjectName("MoveNote");
  MoveNote->setGeometry(26, 316, 300, 44);
  MoveNote->setWordWrap(true);
  // Beside "Okay", inside the window's fixed size.
  LearnButton = new QPushButton("Learn", this);
  LearnButton->setObjectName("LearnButton");
  LearnButton->setGeometry(296, 286, 45, 25);
  LearnButton->setToolTip("MIDI: click a file's box, press Learn, then hit a pad");
  // Does nothing while no owner has set LearnRequested.
  connect(LearnButton, &QPushButton::clicked, this, [this] {
    if (LearnRequested) LearnRequested(m_selected);
  });
}

void TfHotkeys::ShowNote(const QString& text) { MoveNote->setText(text); }

void TfHotkeys::HotkeyTaken(int slot, uint16_t value) {
  // A cleared field reports 0; returning here stops the SetHotKey(0) below from starting another
  // round.
  if (value == 0) return;
  for (int n = 1; n <= kSlots; ++n) {
    // Every other slot holding the same value is cleared, and the note names the last one.
    // Example: File 5 takes F1 from File 1, so File 1 is set to 0 and the note reads "F1 moved
    // from File 1 to File 5; File 1 has no hotkey now."
    if (n == slot || Hotkey(n) != value) continue;
    HotKey[static_cast<size_t>(n - 1)]->SetHotKey(0);
    MoveNote->setText(QStringLiteral("%1 moved from File %2 to File %3; File %2 has no hotkey now.")
                          .arg(HotkeyText(value))
                          .arg(n)
                          .arg(slot));
  }
}

uint16_t TfHotkeys::Hotkey(int slot) const {
  // Slots are numbered from 1; index n - 1 of HotKey holds slot n.
  if (slot < 1 || slot > kSlots) return 0;
  return HotKey[static_cast<size_t>(slot - 1)]->HotKey();
}

void TfHotkeys::SetHotkey(int slot, uint16_t value) {
  if (slot < 1 || slot > kSlots) return;
  // Goes through the field's SetHotKey, so a value set from code also moves off any slot that held
  // it.
  HotKey[static_cast<size_t>(slot - 1)]->SetHotKey(value);
}

// --- THotkeyFilter ------------------------------------------------------------------

THotkeyFilter::THotkeyFilter(QWidget* window, Callbacks callbacks, QObject* parent)
    : QObject(parent), m_window(window), m_callbacks(std::move(callbacks)) {}

void THotkeyFilter::HandleKey(uint16_t hotkey) {
  // A missing Enabled callback counts as disabled.
  if (!m_callbacks.Enabled || !m_callbacks.Enabled()) return;
  // Escape does not stop the loop below; a slot whose value equals the Escape combination still
  // plays.
  if ((hotkey & 0xFF) == kVkEscape && m_callbacks.Escape) m_callbacks.Escape();
  if (!m_callbacks.HotkeyOf || !m_callbacks.Play) return;
  for (int n = 1; n <= TfHotkeys::kSlots; ++n) {
    // Matching is exact, modifiers included: Shift+F1 does not fire a slot holding F1, and every
    // slot holding the value plays.
    if (m_callbacks.HotkeyOf(n) == hotkey) m_callbacks.Play(n);
  }
}

bool THotkeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    // Any release ends the tracking, so the next press is counted even if Qt reuses the same event
    // object.
    m_lastPress = nullptr;
    return false;
  }
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType() || !m_window) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // Presses going to other windows, such as the hotkey editor, are left alone.
  if (widget->window() != m_window) return false;
  // Qt hands an ignored press on to each parent, through this filter again.
  if (event == m_lastPress && m_lastReceiver && m_lastReceiver != watched &&
      widget->isAncestorOf(static_cast<QWidget*>(m_lastReceiver.data()))) {
    m_lastReceiver = watched;
    return false;
  }
  // Recorded before the auto-repeat check, so the propagation of a repeated press is also
  // recognised and skipped.
  m_lastPress = event;
  m_lastReceiver = watched;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->isAutoRepeat()) return false;
  const uint16_t hotkey = HotkeyOfKeyEvent(*key);
  if (hotkey != 0) HandleKey(hotkey);
  // Always false: the key still reaches the widget it was meant for.
  return false;
}

}  // namespace cuewell::app
