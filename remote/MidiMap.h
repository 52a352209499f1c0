#pragma once
// MIDI events as the player takes them, and the mapping that fires slots.
// Pure functions, any thread.
//
// Until slots are learnt (press Learn in the hotkey editor, hit a pad), the
// default mapping takes note-on of notes 36..51 (the 4 x 4 pads most pad
// controllers send, C1 to D#2) and program changes 0..15 (shown as 1..16 by
// most devices) for slots 1..16, on any channel. A note-on of velocity 0 is
// a note-off and fires nothing.
#include <array>
#include <cstdint>
#include <string>

namespace cuewell::remote {

struct MidiEvent {
  enum Kind { Other, NoteOn, ProgramChange } kind = Other;
  int channel = 0;   // 0..15
  int number = 0;    // note or program, 0..127
  int velocity = 0;  // note-on only
};

// What fires one slot: a note-on or a program change, on one channel or on
// any (-1). Kind Other: nothing fires the slot.
struct MidiBinding {
  MidiEvent::Kind kind = MidiEvent::Other;
  int channel = -1;
  int number = 0;
};

struct MidiMap {
  // Slot i + 1 by note and by program change; both may fire it.
  std::array<MidiBinding, 16> notes{};
  std::array<MidiBinding, 16> programs{};
  static MidiMap Default();
};

// The slot (1..16) the event fires, or 0. The first matching slot wins.
int SlotForMidi(const MidiMap& map, const MidiEvent& event);

// Whether the event can fire a slot at all (a note-on of velocity > 0, a
// program change): what learning takes.
bool CanFireSlot(const MidiEvent& event);

// Learning: from now on the event fires slot, on the channel it came on.
// The slot's binding of the event's kind is replaced, and every other slot
// the event would have fired loses that binding (as a hotkey given to a
// second slot moves there), so SlotForMidi gives slot for it. False, the map
// unchanged, for an event that cannot fire a slot or a slot outside 1..16.
bool LearnMidi(MidiMap& map, int slot, const MidiEvent& event);

// The stored form: one entry per binding, separated by spaces, "N3=38" (slot
// 3 by note 38 on any channel), "P16=15@10" (slot 16 by program 15 on
// channel 10, counted from 1). A slot without an entry has no binding of
// that kind. Reading skips what is not an entry.
std::string MidiMapText(const MidiMap& map);
MidiMap MidiMapFromText(const std::string& text);

// Readable: "note 38 on channel 10", "program 15 on any channel".
std::string MidiBindingText(const MidiBinding& binding);

}  // namespace cuewell::remote
