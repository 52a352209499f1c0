#pragma once
// MIDI input through the ALSA sequencer: a client "Cuewell" with one input
// port "Slots" that any controller (or `aconnect`) connects to. Note-on and
// program change go to the main thread, through the poster the owner gives,
// and fire slots there through the mapping (MidiMap.h), or, while learning,
// teach it; every other event is ignored on the MIDI thread.
//
// Threads: one MIDI thread reads the sequencer and posts; Start, Stop, the
// mapping, learning, Deliver and the target's calls are the main thread's
// (so the map needs no lock). Without a sequencer (no /dev/snd/seq) Start
// fails with the reason, for the owner to say once; the player runs on
// without MIDI, and the mapping can still be set and learnt.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/MidiMap.h"
#include "remote/OscServer.h"
#include "remote/RemoteTarget.h"

struct snd_seq_event;

namespace cuewell::remote {

// The player's event for one sequencer event (Other for the rest).
MidiEvent DecodeSeqEvent(const snd_seq_event& event);

class MidiInput {
 public:
  MidiInput(RemoteTarget& target, MainThreadPoster post, MidiMap map = MidiMap::Default());
  ~MidiInput();
  MidiInput(const MidiInput&) = delete;
  MidiInput& operator=(const MidiInput&) = delete;

  // Main thread: opens the client and its port and starts the thread. False
  // with why ("MIDI: no ALSA sequencer (/dev/snd/seq): No such file or
  // directory") when it cannot.
  bool Start(std::string& why);
  void Stop();
  bool Running() const;
  // The client and port as "client:port" numbers (for aconnect), once started.
  std::string Address() const;

  // Main thread: one note-on or program change as the MIDI thread hands it
  // over (tests hand decoded events in here without a sequencer): taught to
  // the learner, else it fires its slot, or it is ignored.
  void Deliver(const MidiEvent& event);
  const MidiMap& Map() const;
  void SetMap(const MidiMap& map);
  // Main thread: the next event that can fire a slot goes to learnt instead
  // of firing (once); a second call replaces the first learner.
  void Learn(std::function<void(const MidiEvent&)> learnt);
  void CancelLearn();
  bool Learning() const;
  // Events that fired a slot, and those that did not.
  uint64_t Fired() const;
  uint64_t Ignored() const;

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};

}  // namespace cuewell::remote
