/*
 * Turns ALSA sequencer events into slot firings. A MIDI thread blocks in poll on the sequencer's
 * descriptors plus an eventfd, decodes each event, and posts only those that can fire a slot to
 * the main thread through the owner's poster. All state lives in a shared Core. The thread's
 * lambda holds it, and posted tasks keep only a weak pointer, so a task that runs after the last
 * owner is gone does nothing. Stop (run by Start first and by the destructor) sets the stop flag,
 * writes the eventfd so poll returns, joins, then closes the handle and the eventfd.
 */
#include "remote/MidiInput.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace cuewell::remote {

// Masks each field to its MIDI range: channel 0..15, number and velocity 0..127. Any other event
// type leaves the default Other event, which CanFireSlot rejects. A note-on of velocity 0 still
// decodes as NoteOn and is turned away later.
MidiEvent DecodeSeqEvent(const snd_seq_event& e) {
  MidiEvent out;
  switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
      out.kind = MidiEvent::NoteOn;
      out.channel = e.data.note.channel & 15;
      out.number = e.data.note.note & 127;
      out.velocity = e.data.note.velocity & 127;
      break;
    case SND_SEQ_EVENT_PGMCHANGE:
      out.kind = MidiEvent::ProgramChange;
      out.channel = e.data.control.channel & 15;
      out.number = e.data.control.value & 127;
      break;
    default:
      break;
  }
  return out;
}

namespace {

// ALSA prints its complaints (no sequencer device) to stderr; the reason
// reaches the owner as Start's text.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// The most poll descriptors a sequencer handle asks for (one, in practice).
constexpr int kMaxSeqFds = 4;

}  // namespace

struct MidiInput::Core {
  // Main thread only.
  RemoteTarget* target = nullptr;
  MidiMap map;
  std::function<void(const MidiEvent&)> learner;
  MainThreadPoster post;
  // Set by the constructor to the Core itself. Posted tasks capture a weak copy, so a task that
  // runs after the Core is freed finds nothing and returns.
  std::weak_ptr<Core> self;
  snd_seq_t* seq = nullptr;
  int client = -1;
  int port = -1;
  int wake = -1;  // eventfd: the thread is to end
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> fired{0};
  std::atomic<uint64_t> ignored{0};

  // MIDI thread: what can fire a slot goes to the main thread, which owns
  // the mapping and the learner.
  void Take(const snd_seq_event_t& e) {
    // Filtering here keeps note-offs and other events off the main thread's queue. Deliver checks
    // again, since it is also called directly.
    const MidiEvent event = DecodeSeqEvent(e);
    if (!CanFireSlot(event)) {
      ++ignored;
      return;
    }
    std::weak_ptr<Core> weak = self;
    post([weak, event] {
      if (auto core = weak.lock()) core->Deliver(event);
    });
  }

  // Main thread.
  void Deliver(const MidiEvent& event) {
    if (!CanFireSlot(event)) {
      ++ignored;
      return;
    }
    if (learner) {
      // The learner is moved out and cleared before the call. It therefore fires once, and a Learn
      // made from inside it is not wiped.
      auto learnt = std::move(learner);
      learner = nullptr;
      learnt(event);
      return;
    }
    const int slot = SlotForMidi(map, event);
    if (slot == 0 || !target) {
      ++ignored;
      return;
    }
    ++fired;
    target->RemotePlay(slot);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "cuewell-midi");
    pollfd fds[kMaxSeqFds + 1];
    // Capped so the fixed array always has room for the eventfd after the sequencer's descriptors.
    // With a count of 1, the sequencer sits at fds[0] and wake at fds[1].
    const int n = std::min(snd_seq_poll_descriptors_count(seq, POLLIN), kMaxSeqFds);
    snd_seq_poll_descriptors(seq, fds, static_cast<unsigned>(n), POLLIN);
    fds[n] = {wake, POLLIN, 0};
    while (!stopping.load()) {
      // No timeout, so only a sequencer event or Stop's eventfd write wakes it. EINTR loops again;
      // any other poll error ends the thread.
      if (poll(fds, static_cast<nfds_t>(n + 1), -1) < 0 && errno != EINTR) break;
      // Drains every queued event, because the handle is non-blocking. A negative code once the
      // queue is empty ends the inner loop.
      for (;;) {
        snd_seq_event_t* e = nullptr;
        const int r = snd_seq_event_input(seq, &e);
        if (r == -ENOSPC) continue;  // events were lost in an overrun; read on
        if (r < 0 || !e) break;
        Take(*e);
      }
    }
  }
};

MidiInput::MidiInput(RemoteTarget& target, MainThreadPoster post, MidiMap map) : m_core(std::make_shared<Core>()) {
  m_core->target = &target;
  m_core->post = std::move(post);
  m_core->map = map;
  m_core->self = m_core;
}

MidiInput::~MidiInput() { Stop(); }

// Stop runs first, so a second Start releases the earlier handle and thread before opening anew.
bool MidiInput::Start(std::string& why) {
  Stop();
  Core& c = *m_core;
  snd_lib_error_set_handler(QuietAlsa);
  int err = snd_seq_open(&c.seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
  if (err < 0) {
    c.seq = nullptr;
    why = std::string("MIDI: no ALSA sequencer (/dev/snd/seq): ") + snd_strerror(err);
    return false;
  }
  snd_seq_set_client_name(c.seq, "Cuewell");
  c.client = snd_seq_client_id(c.seq);
  c.port = snd_seq_create_simple_port(c.seq, "Slots", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  c.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.port < 0 || c.wake < 0) {
    why = std::string("MIDI: the sequencer port cannot be made: ") + snd_strerror(c.port < 0 ? c.port : -errno);
    Stop();
    return false;
  }
  c.stopping = false;
  c.thread = std::thread([core = m_core] { core->Run(); });
  return true;
}

void MidiInput::Stop() {
  Core& c = *m_core;
  if (c.thread.joinable()) {
    c.stopping = true;
    // Writing the eventfd makes Run's poll return so it sees stopping. The join then waits for Run
    // to leave.
    const uint64_t one = 1;
    (void)!write(c.wake, &one, sizeof(one));
    c.thread.join();
  }
  if (c.seq) snd_seq_close(c.seq);
  if (c.wake >= 0) close(c.wake);
  c.seq = nullptr;
  c.wake = -1;
  c.client = c.port = -1;
}

std::string MidiInput::Address() const {
  if (m_core->client < 0) return "";
  return std::to_string(m_core->client) + ":" + std::to_string(m_core->port);
}
bool MidiInput::Running() const { return m_core->thread.joinable(); }
void MidiInput::Deliver(const MidiEvent& event) { m_core->Deliver(event); }
const MidiMap& MidiInput::Map() const { return m_core->map; }
void MidiInput::SetMap(const MidiMap& map) { m_core->map = map; }
void MidiInput::Learn(std::function<void(const MidiEvent&)> learnt) { m_core->learner = std::move(learnt); }
void MidiInput::CancelLearn() { m_core->learner = nullptr; }
bool MidiInput::Learning() const { return static_cast<bool>(m_core->learner); }
uint64_t MidiInput::Fired() const { return m_core->fired.load(); }
uint64_t MidiInput::Ignored() const { return m_core->ignored.load(); }

}  // namespace cuewell::remote
