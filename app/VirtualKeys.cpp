/*
 * Turns Qt key events into the player's hotkey encoding. VirtualKeyOf maps a Qt key to a
 * virtual-key code, by arithmetic over the digit, letter and function-key ranges and by a table
 * for the rest. HotKeyModifiers gives the high modifier bits, and a full combination is the two
 * OR-ed together. DefaultHotKey builds each slot's default in the same encoding.
 */
#include "app/VirtualKeys.h"

#include <QKeyEvent>

namespace cuewell::app {

uint16_t VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
  const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
  // The keypad flag picks the base, so Key_5 gives 53 on the main row and 96 + 5 = 101 on the
  // keypad.
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint16_t>((keypad ? 96 : 48) + (key - Qt::Key_0));
  // Qt::Key_A..Key_Z are the upper-case codes, so a letter gives 65..90 with or without Shift.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint16_t>(65 + (key - Qt::Key_A));
  // F1 gives 112 and F12 gives 123.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<uint16_t>(112 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 9;
    case Qt::Key_Clear: return 12;
    case Qt::Key_Return: case Qt::Key_Enter: return 13;
    case Qt::Key_Pause: return 19;
    case Qt::Key_CapsLock: return 20;
    case Qt::Key_Escape: return kVkEscape;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Print: return 44;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    // Off the keypad, * has no code here and gives 0, while + shares 187 with =.
    case Qt::Key_Asterisk: return keypad ? 106 : 0;
    case Qt::Key_Plus: return keypad ? 107 : 187;
    case Qt::Key_Minus: return keypad ? 109 : 189;
    case Qt::Key_Period: return keypad ? 110 : 190;
    case Qt::Key_Slash: return keypad ? 111 : 191;
    case Qt::Key_Comma: return 188;
    case Qt::Key_Semicolon: return 186;
    case Qt::Key_Equal: return 187;
    case Qt::Key_QuoteLeft: return 192;
    case Qt::Key_BracketLeft: return 219;
    case Qt::Key_Backslash: return 220;
    case Qt::Key_BracketRight: return 221;
    case Qt::Key_Apostrophe: return 222;
    case Qt::Key_NumLock: return 144;
    case Qt::Key_ScrollLock: return 145;
    default: return 0;
  }
}

// The keypad flag comes from the event's modifiers, so keypad digits keep their own codes.
uint16_t VirtualKeyOf(const QKeyEvent& event) { return VirtualKeyOf(event.key(), event.modifiers()); }

// Only Shift, Ctrl and Alt give bits; any other modifier, the keypad flag included, is dropped.
uint16_t HotKeyModifiers(Qt::KeyboardModifiers modifiers) {
  uint16_t bits = 0;
  if (modifiers.testFlag(Qt::ShiftModifier)) bits |= kHotKeyShift;
  if (modifiers.testFlag(Qt::ControlModifier)) bits |= kHotKeyCtrl;
  if (modifiers.testFlag(Qt::AltModifier)) bits |= kHotKeyAlt;
  return bits;
}

// Slots 1..12 give 112..123 with no modifier, and slots 13..16 give the Ctrl bit plus 'A'..'D', so
// slot 14 is 0x4000 + 66 = 0x4042; any other slot gives 0.
uint16_t DefaultHotKey(int slot) {
  if (slot >= 1 && slot <= 12) return static_cast<uint16_t>(111 + slot);
  if (slot >= 13 && slot <= 16) return static_cast<uint16_t>(kHotKeyCtrl + 'A' + (slot - 13));
  return 0;
}

}  // namespace cuewell::app
