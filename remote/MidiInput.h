#pragma once
// MIDI input through the ALSA sequencer: a client "Cuewell" with one input
// port "Slots" that any controller (or `aconnect`) connects to. Note-on and
// program change fire slots through the mapping (MidiMap.h) on the main
// thread, through the poster the owner gives; every other event is ignored.
//
// Threads: one MIDI thread reads the sequencer and posts; Start, Stop and the
// target's calls are the main thread's. Without a sequencer (no
// /dev/snd/seq) Start fails with the reason, for the owner to say once; the
// player runs on without MIDI.
#include <atomic>
#include <cstdint>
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
  // The client and port as "client:port" numbers (for aconnect), once started.
  std::string Address() const;
  // Events that fired a slot, and those that did not.
  uint64_t Fired() const;
  uint64_t Ignored() const;

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};

}  // namespace cuewell::remote
