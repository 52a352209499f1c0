#pragma once
// Hotkeys: the key table, the capture field, the hotkey editor window and the
// key filter that fires slots from the keyboard.
//
// A hotkey value is one 16-bit number: a virtual-key code in the low byte,
// plus 0x2000 for Shift, 0x4000 for Ctrl and 0x8000 for Alt; 0 is no hotkey.
// Qt keys are mapped to those codes by one table, so a value typed in the
// editor and a key pressed in the main window compare equal.
//
// Everything here runs on the main thread.
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

class QKeyEvent;
class QLabel;
class QPushButton;

namespace cuewell::app {

constexpr uint16_t kHotkeyShift = 0x2000;
constexpr uint16_t kHotkeyCtrl = 0x4000;
constexpr uint16_t kHotkeyAlt = 0x8000;
constexpr uint16_t kHotkeyModifiers = kHotkeyShift | kHotkeyCtrl | kHotkeyAlt;
constexpr uint8_t kVkEscape = 0x1B;

// The virtual-key code of a Qt key (Qt::Key), 0 when the table has none.
// keypad: the key came from the number block (Qt::KeypadModifier), so digits
// and the arithmetic keys give the number-block codes. Shifted punctuation
// and shifted digits give the code of their unshifted key, as the keyboard
// has one key for both.
uint8_t VirtualKeyOfQtKey(int qtKey, bool keypad);
// The hotkey value of a key event: its virtual-key code plus the Shift, Ctrl
// and Alt bits. 0 for keys the table lacks and for lone modifier keys.
uint16_t HotkeyOfKeyEvent(const QKeyEvent& event);
// Readable text of a hotkey value: "Ctrl+A", "F5", "Num 1", "Ctrl+Alt+Shift+Page Up";
// "None" for 0.
QString HotkeyText(uint16_t hotkey);

// A field that shows one hotkey value and, while it has the focus, takes the
// next key combination typed as its new value. Every key in the table is
// taken, Tab and Enter included; Escape, lone modifiers and keys outside the
// table leave the value as it is.
class THotKeyEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit THotKeyEdit(QWidget* parent = nullptr);
  uint16_t HotKey() const { return m_hotKey; }
  void SetHotKey(uint16_t value);

 signals:
  void HotKeyChanged(uint16_t value);

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  uint16_t m_hotKey = 0;
};

// The hotkey editor: sixteen fields, one per slot, holding the assignments
// for the whole run. The assignments are not stored; every start begins with
// F1..F12, then Ctrl+A..Ctrl+D. "Okay" or the close box hide the window.
// A key fires one slot only: given to a second slot, it moves there, the
// slot it came from is left without a hotkey, and the editor says so.
// "Learn" teaches a MIDI pad to the slot whose field was clicked last (File
// 1 at first): the owner is asked (LearnRequested) and answers through
// ShowNote; a pad hit once the editor is hidden fires its slot instead.
class TfHotkeys : public QWidget {
  Q_OBJECT
 public:
  explicit TfHotkeys(QWidget* parent = nullptr);

  static constexpr int kSlots = 16;
  // The default of slot n (1..16).
  static uint16_t DefaultHotkey(int slot);
  // The value of slot n (1..16); 0 outside.
  uint16_t Hotkey(int slot) const;
  void SetHotkey(int slot, uint16_t value);

  std::array<THotKeyEdit*, kSlots> HotKey{};  // HotKey1..HotKey16
  QPushButton* Button1 = nullptr;             // "Okay"
  QLabel* MoveNote = nullptr;                 // "F1 moved from File 2 to File 5; ...", and MIDI learning's notes
  QPushButton* LearnButton = nullptr;         // "Learn"

  // The slot Learn teaches: the one whose field had the focus last.
  int SelectedSlot() const { return m_selected; }
  void ShowNote(const QString& text);
  std::function<void(int slot)> LearnRequested;

 private:
  // A field took value: the key leaves any other slot that held it.
  void HotkeyTaken(int slot, uint16_t value);
  int m_selected = 1;
};

// The main window's key filter, installed on the application so that the
// window sees each key press before its controls. It never consumes a key:
// the focused control still receives it. A press counts once, however far
// Qt propagates it, and only when it goes to a widget of the watched window
// (typing into the hotkey editor plays nothing). Auto-repeat presses of a
// held key are ignored, so a held key does not restart its slot over and
// over on air.
class THotkeyFilter : public QObject {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<bool()> Enabled;          // "Hotkeys" is checked
    std::function<void()> Escape;           // close the output device
    std::function<uint16_t(int)> HotkeyOf;  // the value of slot n (1..16)
    std::function<void(int)> Play;          // play slot n
  };
  THotkeyFilter(QWidget* window, Callbacks callbacks, QObject* parent = nullptr);

  // One key press of the window (virtual-key code and modifier bits):
  // Escape closes, then every slot whose value equals the combination plays,
  // in slot order. Does nothing while the filter is not enabled.
  void HandleKey(uint16_t hotkey);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> m_window;
  Callbacks m_callbacks;
  // The press last handled and the widget it was delivered to, so that its
  // propagation to the parents is not handled again.
  const QEvent* m_lastPress = nullptr;
  QPointer<QObject> m_lastReceiver;
};

}  // namespace cuewell::app
