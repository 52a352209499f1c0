#include "remote/MidiMap.h"

namespace cuewell::remote {

MidiMap MidiMap::Default() {
  MidiMap map;
  for (int i = 0; i < 16; ++i) {
    map.notes[static_cast<size_t>(i)] = {MidiEvent::NoteOn, -1, 36 + i};
    map.programs[static_cast<size_t>(i)] = {MidiEvent::ProgramChange, -1, i};
  }
  return map;
}

namespace {

bool Matches(const MidiBinding& b, const MidiEvent& e) {
  return b.kind != MidiEvent::Other && b.kind == e.kind && (b.channel < 0 || b.channel == e.channel) &&
         b.number == e.number;
}

}  // namespace

int SlotForMidi(const MidiMap& map, const MidiEvent& event) {
  if (event.kind == MidiEvent::Other || (event.kind == MidiEvent::NoteOn && event.velocity == 0)) return 0;
  const auto& bindings = event.kind == MidiEvent::NoteOn ? map.notes : map.programs;
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (Matches(bindings[i], event)) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace cuewell::remote
