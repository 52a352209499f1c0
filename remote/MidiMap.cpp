/*
 * Pure functions over MidiMap: matching events to slots, rewriting bindings when a slot is learnt,
 * and a space-separated text form with its parser. A map holds two 16-entry arrays, one for
 * note-on and one for program change, indexed by slot minus one. A binding of kind Other is empty
 * and never matches. Lookup and learning share the Matches rule, so a channel of -1 means any
 * channel everywhere.
 */
#include "remote/MidiMap.h"

#include <charconv>
#include <sstream>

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

// Channel -1 matches every channel. A binding of kind Other matches nothing, not even an Other
// event.
bool Matches(const MidiBinding& b, const MidiEvent& e) {
  return b.kind != MidiEvent::Other && b.kind == e.kind && (b.channel < 0 || b.channel == e.channel) &&
         b.number == e.number;
}

std::array<MidiBinding, 16>& BindingsOf(MidiMap& map, MidiEvent::Kind kind) {
  return kind == MidiEvent::NoteOn ? map.notes : map.programs;
}

// A whole number in [low, high] from text; false for anything else.
bool Number(const std::string& text, int low, int high, int& out) {
  // from_chars must consume the whole text. So "3x", the empty string and a leading '+' or space
  // all fail.
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end && out >= low && out <= high;
}

}  // namespace

bool CanFireSlot(const MidiEvent& event) {
  return event.kind == MidiEvent::ProgramChange || (event.kind == MidiEvent::NoteOn && event.velocity > 0);
}

int SlotForMidi(const MidiMap& map, const MidiEvent& event) {
  if (!CanFireSlot(event)) return 0;
  const auto& bindings = event.kind == MidiEvent::NoteOn ? map.notes : map.programs;
  // Scans in slot order, so when two slots hold the same binding the lower one wins. Returns the
  // index plus one, e.g. a match at notes[2] gives slot 3.
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (Matches(bindings[i], event)) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool LearnMidi(MidiMap& map, int slot, const MidiEvent& event) {
  if (!CanFireSlot(event) || slot < 1 || slot > 16) return false;
  auto& bindings = BindingsOf(map, event.kind);
  // Every binding the event already matches, in any slot, is cleared before the new one is
  // written. For example, learning note 38 on channel 0 for slot 5 on the default map empties slot
  // 3's any-channel binding for note 38. Slot 5 then gets note 38 on channel 0.
  for (MidiBinding& b : bindings) {
    if (Matches(b, event)) b = MidiBinding{};
  }
  bindings[static_cast<size_t>(slot - 1)] = {event.kind, event.channel, event.number};
  return true;
}

std::string MidiMapText(const MidiMap& map) {
  std::string out;
  for (const auto* bindings : {&map.notes, &map.programs}) {
    for (size_t i = 0; i < bindings->size(); ++i) {
      const MidiBinding& b = (*bindings)[i];
      if (b.kind == MidiEvent::Other) continue;
      if (!out.empty()) out += ' ';
      out += (b.kind == MidiEvent::NoteOn ? "N" : "P") + std::to_string(i + 1) + "=" + std::to_string(b.number);
      if (b.channel >= 0) out += "@" + std::to_string(b.channel + 1);
    }
  }
  return out;
}

MidiMap MidiMapFromText(const std::string& text) {
  MidiMap map;
  std::istringstream in(text);
  std::string entry;
  while (in >> entry) {
    if (entry.size() < 4 || (entry[0] != 'N' && entry[0] != 'P')) continue;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const size_t at = entry.find('@', equals);
    int slot = 0, number = 0, channel = 0;
    if (!Number(entry.substr(1, equals - 1), 1, 16, slot)) continue;
    if (!Number(entry.substr(equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1), 0, 127,
                number))
      continue;
    // Without '@', channel stays 0 and the stored channel - 1 is -1, meaning any channel. "@10"
    // stores 9.
    if (at != std::string::npos && !Number(entry.substr(at + 1), 1, 16, channel)) continue;
    const MidiEvent::Kind kind = entry[0] == 'N' ? MidiEvent::NoteOn : MidiEvent::ProgramChange;
    BindingsOf(map, kind)[static_cast<size_t>(slot - 1)] = {kind, channel - 1, number};
  }
  return map;
}

std::string MidiBindingText(const MidiBinding& b) {
  if (b.kind == MidiEvent::Other) return "nothing";
  return std::string(b.kind == MidiEvent::NoteOn ? "note " : "program ") + std::to_string(b.number) +
         (b.channel < 0 ? " on any channel" : " on channel " + std::to_string(b.channel + 1));
}

}  // namespace cuewell::remote
