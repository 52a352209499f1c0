#pragma once
// Remote control of the player window: OSC over UDP and MIDI through the
// ALSA sequencer drive the window's player core (player/PlayerRemote.h),
// never its widgets; the window shows what happened as for its own clicks.
//
// OSC listens when a port is given (`cuewell --osc-port PORT`, else the
// stored "OscPort"; none: off), on 127.0.0.1 unless "OscBindAddress" is
// stored. A command the player refuses goes back to its sender as
// /cuewell/error, not into a box. MIDI starts with the window; its mapping is
// the stored "MidiMap" (MidiMap.h's text; absent: the default pads), learnt
// in the hotkey editor. A port that cannot be bound is said once at the
// start; a missing sequencer is said once at the start when a learnt mapping
// is stored (someone uses MIDI here), else when Learn is pressed. The player
// runs on either way.
//
// Threads: main thread; the OSC and MIDI threads reach it only through the
// platform queue.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "player/Player.h"
#include "player/PlayerRemote.h"
#include "remote/MidiInput.h"
#include "remote/OscServer.h"

namespace cuewell::app {

class TForm1;
class TfHotkeys;

inline constexpr const char* kOscPortValue = "OscPort";
inline constexpr const char* kOscBindAddressValue = "OscBindAddress";
inline constexpr const char* kMidiMapValue = "MidiMap";

// The port of --osc-port (1..65535), before the window is made; 0: none
// given, the stored one counts.
void SetCommandLineOscPort(int port);
int CommandLineOscPort();
// A port number as --osc-port takes it; false for anything but 1..65535.
bool ParseOscPort(const std::string& text, int& port);

class TRemoteControl {
 public:
  explicit TRemoteControl(cuewell::player::TPlayer& player);
  // Stops both threads before the player's listener and the poster go.
  ~TRemoteControl();
  TRemoteControl(const TRemoteControl&) = delete;
  TRemoteControl& operator=(const TRemoteControl&) = delete;

  // Starts OSC (when a port is set) and MIDI. Returns the texts the user
  // must see at the start, each once.
  std::vector<std::string> Start();

  cuewell::remote::OscServer& Osc() { return *m_osc; }
  cuewell::remote::MidiInput& Midi() { return *m_midi; }
  bool OscListening() const { return m_oscListening; }
  // Why MIDI does not run ("" when it does).
  const std::string& MidiProblem() const { return m_midiProblem; }

  // Learning: the next note-on or program change fires slot from now on,
  // and the mapping is stored. told hears what to show: the request at once,
  // what was learnt when the pad is hit. When the pad comes and wanted says
  // no (the editor was closed), it fires its slot as mapped instead.
  void LearnMidi(int slot, const std::function<void(const std::string&)>& told, const std::function<bool()>& wanted);

 private:
  cuewell::player::TPlayer& m_player;
  cuewell::player::TRemotePoster m_poster;  // outlives the servers that post to it
  cuewell::player::TPlayerRemote m_oscTarget;
  cuewell::player::TPlayerRemote m_midiTarget;
  std::unique_ptr<cuewell::remote::OscServer> m_osc;
  std::unique_ptr<cuewell::remote::MidiInput> m_midi;
  bool m_oscListening = false;
  std::string m_midiProblem;
};

// The hotkey editor's Learn button teaches the window's MIDI mapping.
void AttachMidiLearn(TForm1& form, TfHotkeys& editor);

}  // namespace cuewell::app
