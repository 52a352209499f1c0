// MIDI: the mapping on decoded events (the default pads and programs, a
// learnt binding on one channel), the decoding of sequencer events, and the
// sequencer client: without /dev/snd/seq it says so; with one, a note sent by
// another client fires its slot on the main thread.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote/MidiInput.h"
#include "remote/MidiMap.h"

using namespace cuewell::remote;

namespace {

MidiEvent Note(int channel, int note, int velocity = 100) { return {MidiEvent::NoteOn, channel, note, velocity}; }
MidiEvent Program(int channel, int program) { return {MidiEvent::ProgramChange, channel, program, 0}; }

TEST(MidiMapping, TheDefaultPadsAndProgramsFireSlots) {
  struct Case {
    MidiEvent event;
    int slot;
  };
  const Case cases[] = {
      {Note(0, 36), 1},       {Note(0, 51), 16},       {Note(9, 40), 5},  // any channel
      {Note(0, 35), 0},       {Note(0, 52), 0},        {Note(0, 36, 0), 0},  // velocity 0 is a note-off
      {Program(0, 0), 1},     {Program(15, 15), 16},   {Program(0, 16), 0},
      {{MidiEvent::Other, 0, 36, 100}, 0},
  };
  const MidiMap map = MidiMap::Default();
  for (const Case& c : cases) {
    EXPECT_EQ(c.slot, SlotForMidi(map, c.event))
        << "kind " << c.event.kind << " channel " << c.event.channel << " number " << c.event.number;
  }
}

TEST(MidiMapping, ABindingOnOneChannelAndTheFirstSlotWins) {
  MidiMap map;
  map.notes[3] = {MidiEvent::NoteOn, 2, 60};   // slot 4: note 60 on channel 3 (shown 1-based)
  map.notes[7] = {MidiEvent::NoteOn, -1, 60};  // slot 8: note 60 on any channel
  map.programs[0] = {MidiEvent::ProgramChange, 2, 60};
  EXPECT_EQ(4, SlotForMidi(map, Note(2, 60)));
  EXPECT_EQ(8, SlotForMidi(map, Note(3, 60)));
  EXPECT_EQ(1, SlotForMidi(map, Program(2, 60)));
  EXPECT_EQ(0, SlotForMidi(map, Program(3, 60)));
  EXPECT_EQ(0, SlotForMidi(MidiMap{}, Note(0, 36))) << "an empty mapping fires nothing";
}

// Learning on decoded events: the event fires the slot afterwards, on its
// channel only; the slot's old binding of that kind and any other slot's
// binding the event matched are gone; the other kind stays.
TEST(MidiLearning, TheEventFiresTheSlotFromThenOn) {
  struct Case {
    const char* what;
    int slot;
    MidiEvent event;
    std::vector<std::pair<MidiEvent, int>> after;  // event -> slot it fires
  };
  const Case cases[] = {
      {"a new note",
       5,
       Note(2, 60),
       {{Note(2, 60), 5}, {Note(3, 60), 0}, {Note(0, 40), 0}, {Program(0, 4), 5}, {Note(0, 41), 6}}},
      {"a default pad of another slot moves",
       9,
       Note(0, 36),
       {{Note(0, 36), 9}, {Note(1, 36), 0}, {Note(0, 44), 0}, {Program(0, 0), 1}}},
      {"a program",
       16,
       Program(9, 2),
       {{Program(9, 2), 16}, {Program(0, 2), 0}, {Program(0, 15), 0}, {Note(0, 51), 16}}},
      {"the slot's own pad on one channel", 1, Note(4, 36), {{Note(4, 36), 1}, {Note(0, 36), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MidiMap map = MidiMap::Default();
    ASSERT_TRUE(LearnMidi(map, c.slot, c.event));
    for (const auto& [event, slot] : c.after) {
      EXPECT_EQ(slot, SlotForMidi(map, event))
          << "kind " << event.kind << " ch " << event.channel << " #" << event.number;
    }
  }
  // What cannot fire a slot is not learnt, and nothing is learnt for a slot
  // that is not there.
  const std::pair<int, MidiEvent> refused[] = {
      {3, Note(0, 60, 0)}, {3, {MidiEvent::Other, 0, 60, 100}}, {0, Note(0, 60)}, {17, Program(0, 1)}};
  for (const auto& [slot, event] : refused) {
    MidiMap map = MidiMap::Default();
    EXPECT_FALSE(LearnMidi(map, slot, event)) << slot;
    EXPECT_EQ(MidiMapText(MidiMap::Default()), MidiMapText(map));
  }
}

TEST(MidiLearning, TheStoredTextComesBackAndSkipsWhatIsNotAnEntry) {
  MidiMap learnt = MidiMap::Default();
  ASSERT_TRUE(LearnMidi(learnt, 5, Note(9, 60)));
  ASSERT_TRUE(LearnMidi(learnt, 2, Program(15, 127)));
  for (const MidiMap& map : {MidiMap::Default(), learnt, MidiMap{}}) {
    EXPECT_EQ(MidiMapText(map), MidiMapText(MidiMapFromText(MidiMapText(map))));
  }
  EXPECT_NE(MidiMapText(learnt).find("N5=60@10"), std::string::npos) << MidiMapText(learnt);
  EXPECT_NE(MidiMapText(learnt).find("P2=127@16"), std::string::npos) << MidiMapText(learnt);
  EXPECT_EQ("", MidiMapText(MidiMap{}));
  const MidiMap read = MidiMapFromText("N0=3 N17=1 N1=128 X1=3 N2=5@0 N3=5@17 N4=-1 N5=7x P4=9@16  N1=36 junk =");
  EXPECT_EQ("N1=36 P4=9@16", MidiMapText(read));
  EXPECT_EQ("note 36 on any channel", MidiBindingText(read.notes[0]));
  EXPECT_EQ("program 9 on channel 16", MidiBindingText(read.programs[3]));
}

TEST(MidiMapping, SequencerEventsAreDecoded) {
  auto event = [](snd_seq_event_type_t type) {
    snd_seq_event_t e{};
    e.type = type;
    return e;
  };
  snd_seq_event_t on = event(SND_SEQ_EVENT_NOTEON);
  on.data.note = {3, 40, 90, 0, 0};
  const MidiEvent n = DecodeSeqEvent(on);
  EXPECT_EQ(MidiEvent::NoteOn, n.kind);
  EXPECT_EQ(3, n.channel);
  EXPECT_EQ(40, n.number);
  EXPECT_EQ(90, n.velocity);
  snd_seq_event_t pgm = event(SND_SEQ_EVENT_PGMCHANGE);
  pgm.data.control.channel = 15;
  pgm.data.control.value = 7;
  const MidiEvent p = DecodeSeqEvent(pgm);
  EXPECT_EQ(MidiEvent::ProgramChange, p.kind);
  EXPECT_EQ(15, p.channel);
  EXPECT_EQ(7, p.number);
  for (auto type : {SND_SEQ_EVENT_NOTEOFF, SND_SEQ_EVENT_CONTROLLER, SND_SEQ_EVENT_CLOCK}) {
    snd_seq_event_t other = event(type);
    other.data.note = {0, 36, 100, 0, 0};
    EXPECT_EQ(MidiEvent::Other, DecodeSeqEvent(other).kind) << "type " << int{type};
  }
}

struct Target : RemoteTarget {
  std::vector<int> played;
  void RemotePlay(int slot) override { played.push_back(slot); }
  void RemoteStop() override {}
  void RemoteBank(int) override {}
  std::string RemoteLoad(int, const std::string&) override { return ""; }
  Status RemoteStatus() override { return {}; }
};

// The main thread's side without a sequencer: events handed in fire their
// slots, or teach the learner once, and the mapping can be replaced.
TEST(MidiInputMainThread, FiresLearnsOnceAndTakesANewMap) {
  Target target;
  MidiInput midi(target, [](std::function<void()>) {});
  midi.Deliver(Note(0, 37));
  midi.Deliver(Note(0, 37, 0));
  midi.Deliver(Note(0, 20));
  std::vector<MidiEvent> taught;
  midi.Learn([&](const MidiEvent& e) { taught.push_back(e); });
  EXPECT_TRUE(midi.Learning());
  midi.Deliver(Note(0, 60, 0));  // a note-off teaches nothing
  midi.Deliver(Program(3, 9));
  midi.Deliver(Program(3, 9));
  EXPECT_FALSE(midi.Learning());
  ASSERT_EQ(1u, taught.size());
  EXPECT_EQ(MidiEvent::ProgramChange, taught[0].kind);
  EXPECT_EQ(3, taught[0].channel);
  EXPECT_EQ((std::vector<int>{2, 10}), target.played);
  EXPECT_EQ(2u, midi.Fired());
  EXPECT_EQ(3u, midi.Ignored());
  MidiMap map;
  map.notes[11] = {MidiEvent::NoteOn, -1, 37};
  midi.SetMap(map);
  midi.Learn([&](const MidiEvent& e) { taught.push_back(e); });
  midi.CancelLearn();
  midi.Deliver(Note(5, 37));
  EXPECT_EQ((std::vector<int>{2, 10, 12}), target.played);
  EXPECT_EQ(1u, taught.size());
}

TEST(MidiSequencer, SaysSoWithoutOneElseFiresSlotsFromAnotherClient) {
  Target target;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  MidiInput midi(target, [&](std::function<void()> f) {
    std::lock_guard<std::mutex> guard(mutex);
    posted.push_back(std::move(f));
    cv.notify_all();
  });
  std::string why;
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
    EXPECT_FALSE(midi.Start(why));
    EXPECT_EQ("MIDI: no ALSA sequencer (/dev/snd/seq): ", why.substr(0, 40)) << why;
    return;
  }
  ASSERT_TRUE(midi.Start(why)) << why;
  snd_seq_t* sender = nullptr;
  ASSERT_EQ(0, snd_seq_open(&sender, "default", SND_SEQ_OPEN_OUTPUT, 0));
  const int port = snd_seq_create_simple_port(sender, "out", SND_SEQ_PORT_CAP_READ, SND_SEQ_PORT_TYPE_APPLICATION);
  const std::string to = midi.Address();
  const int client = std::stoi(to), dest = std::stoi(to.substr(to.find(':') + 1));
  ASSERT_EQ(0, snd_seq_connect_to(sender, port, client, dest));
  // The sequencer's event fields are bytes: port numbers and notes fit them.
  const unsigned char notes[] = {37, 20, 51};
  for (const unsigned char note : notes) {
    snd_seq_event_t e{};
    snd_seq_ev_set_source(&e, static_cast<unsigned char>(port));
    snd_seq_ev_set_subs(&e);
    snd_seq_ev_set_direct(&e);
    snd_seq_ev_set_noteon(&e, 0, note, 100);
    snd_seq_event_output_direct(sender, &e);
  }
  std::unique_lock<std::mutex> lock(mutex);
  while (target.played.size() < 2) {
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !posted.empty(); }));
    auto f = std::move(posted.front());
    posted.pop_front();
    f();  // the test's thread is the main thread
  }
  EXPECT_EQ((std::vector<int>{2, 16}), target.played);
  EXPECT_EQ(1u, midi.Ignored());
  snd_seq_close(sender);
}

}  // namespace
