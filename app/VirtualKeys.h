#pragma once
// Qt key events in the player's hotkey encoding: the virtual-key code in the
// low byte, plus 0x2000 for Shift, 0x4000 for Ctrl and 0x8000 for Alt.
#include <Qt>
#include <cstdint>

class QKeyEvent;

namespace cuewell::app {

inline constexpr uint16_t kHotKeyShift = 0x2000;
inline constexpr uint16_t kHotKeyCtrl = 0x4000;
inline constexpr uint16_t kHotKeyAlt = 0x8000;
inline constexpr uint16_t kVkEscape = 27;

// The virtual-key code of a Qt key (keypad digits give the number-block
// codes 96..105), 0 for a key without one (a lone modifier, for instance).
uint16_t VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers);
uint16_t VirtualKeyOf(const QKeyEvent& event);
// The modifier bits of a Qt modifier state.
uint16_t HotKeyModifiers(Qt::KeyboardModifiers modifiers);
// The default combination of slot 1..16: F1..F12, then Ctrl+A..Ctrl+D.
uint16_t DefaultHotKey(int slot);

}  // namespace cuewell::app
