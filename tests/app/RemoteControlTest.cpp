// Remote control of the player window, offscreen: a test client sends real
// OSC datagrams over UDP to the port the player was given, and listens for
// what comes back; MIDI events, decoded, are handed in as the sequencer's
// thread hands them over (no sequencer needed), and the hotkey editor learns
// a pad. Carts play on the real-time null device; every wait is on an event
// (a reply, a counter, the player's state).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/RemoteControl.h"
#include "app/Unit1.h"
#include "app/uHotky.h"
#include "engine/output/MMWavOut.h"
#include "remote/MidiMap.h"
#include "remote/OscServer.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;
namespace rm = cuewell::remote;

namespace {

// --- a small OSC client of its own, independent of the player's liblo -----

void Pad(std::string& s) {
  s.push_back('\0');
  while (s.size() % 4) s.push_back('\0');
}
void PutInt(std::string& s, int32_t v) {
  const uint32_t be = htonl(static_cast<uint32_t>(v));
  s.append(reinterpret_cast<const char*>(&be), 4);
}

// An OSC message: arguments typed 'i' (int32), 'f' (float) or 's' (string).
struct OscArg {
  char type;
  int32_t i = 0;
  float f = 0;
  std::string s;
};
OscArg I(int32_t v) { return {'i', v, 0, ""}; }
OscArg F(float v) { return {'f', 0, v, ""}; }
OscArg S(std::string v) { return {'s', 0, 0, std::move(v)}; }

std::string Osc(const std::string& address, const std::vector<OscArg>& args = {}) {
  std::string out = address;
  Pad(out);
  std::string tags = ",";
  for (const OscArg& a : args) tags += a.type;
  out += tags;
  Pad(out);
  for (const OscArg& a : args) {
    if (a.type == 'i') PutInt(out, a.i);
    if (a.type == 'f') {
      int32_t bits;
      std::memcpy(&bits, &a.f, 4);
      PutInt(out, bits);
    }
    if (a.type == 's') {
      out += a.s;
      Pad(out);
    }
  }
  return out;
}

// A reply as "/path a b" or "/path text".
std::string ReadReply(const char* data, size_t size) {
  const std::string bytes(data, size);
  const std::string address = bytes.c_str();
  size_t at = (address.size() + 4) / 4 * 4;
  if (at >= size || bytes[at] != ',') return "?" + address;
  const std::string tags = bytes.c_str() + at;
  at += (tags.size() + 4) / 4 * 4;
  std::string out = address;
  for (char t : tags.substr(1)) {
    if (t == 'i' && at + 4 <= size) {
      uint32_t be;
      std::memcpy(&be, data + at, 4);
      out += " " + std::to_string(static_cast<int32_t>(ntohl(be)));
      at += 4;
    } else if (t == 's' && at < size) {
      const std::string text = bytes.c_str() + at;
      out += " " + text;
      at += (text.size() + 4) / 4 * 4;
    }
  }
  return out;
}

// A UDP port free on 127.0.0.1 now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class OscClient {
 public:
  explicit OscClient(int port) : m_sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(static_cast<uint16_t>(port));
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~OscClient() { close(m_sock); }
  void Send(const std::string& packet) {
    ASSERT_EQ(static_cast<ssize_t>(packet.size()),
              sendto(m_sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to)));
  }
  // Every reply received so far, in order.
  const std::vector<std::string>& Replies() {
    char buffer[8192];
    for (;;) {
      const ssize_t got = recv(m_sock, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      m_replies.push_back(ReadReply(buffer, static_cast<size_t>(got)));
    }
    return m_replies;
  }
  bool Heard(const std::string& reply) {
    const auto& all = Replies();
    return std::find(all.begin(), all.end(), reply) != all.end();
  }
  // The first reply after the first `skip` that starts with prefix, "" for none.
  std::string FirstStarting(const std::string& prefix, size_t skip = 0) {
    const auto& all = Replies();
    for (size_t i = skip; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return all[i];
    }
    return "";
  }

 private:
  int m_sock;
  sockaddr_in m_to{};
  std::vector<std::string> m_replies;
};

class RemoteControl : public PlayerTest {
 protected:
  // The window started with OSC on a free port of this machine.
  TForm1& StartListening() {
    m_port = FreePort();
    WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, cuewell::app::kOscPortValue, int32_t{m_port});
    TForm1& f = Start();
    EXPECT_NE(f.Remote(), nullptr);
    EXPECT_TRUE(f.Remote() && f.Remote()->OscListening());
    m_client = std::make_unique<OscClient>(m_port);
    return f;
  }
  rm::OscServer& Server() { return m_form->Remote()->Osc(); }

  int m_port = 0;
  std::unique_ptr<OscClient> m_client;
};

// The player under remote control: slots across banks, stop, loads good and
// bad, and what the sender hears of it. The window shows all of it.
TEST_F(RemoteControl, FiresSlotsAcrossBanksStopsAndLoads) {
  m_env.SetWaveOut("null");
  const QString cart = MakeCart(m_env, "cart.wav");
  StoreCart(0, 3, cart);
  StoreCart(2, 7, cart);
  TForm1& f = StartListening();
  OscClient& c = *m_client;

  c.Send(Osc("/cuewell/play", {I(3)}));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/playing 3 1"); })) << testing::PrintToString(c.Replies());
  EXPECT_TRUE(f.OnAir());
  EXPECT_EQ(f.PlayingSlot(), 3);
  EXPECT_TRUE(f.CaptionIsRed(3));

  // Another bank takes the cart off the air, as Load Bank does; the window
  // shows the bank chosen.
  c.Send(Osc("/cuewell/bank", {F(3.0f)}));
  ASSERT_TRUE(WaitUntil([&] { return f.CurrentBank() == 2; }));
  EXPECT_EQ(f.rg_bankGroup->checkedId(), 2);
  EXPECT_EQ(f.PlayButton(7)->text(), "cart.wav");
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/ended 3"); }));
  EXPECT_FALSE(f.OnAir());

  c.Send(Osc("/cuewell/play", {I(7)}));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/playing 7 3"); }));
  EXPECT_TRUE(f.CaptionIsRed(7));
  // The bank shown once more changes nothing: the cart plays on.
  c.Send(Osc("/cuewell/bank", {I(3)}));
  c.Send(Osc("/cuewell/stop"));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/ended 7"); }));
  EXPECT_EQ(Server().Handled(), 5u);
  EXPECT_FALSE(f.OnAir());
  EXPECT_FALSE(f.MMWaveOut1->IsOpen());
  EXPECT_FALSE(f.CaptionIsRed(7)) << "a remote stop takes the slot off the air";
  EXPECT_EQ(f.CurrentBank(), 2);

  // A good file is loaded, kept and shown; a bad one is refused with the
  // Load's words back to the sender, not in a box, and the slot keeps its cart.
  const QString good = MakeCart(m_env, "good.wav", 2);
  c.Send(Osc("/cuewell/load", {I(5), S(good.toStdString())}));
  ASSERT_TRUE(WaitUntil([&] { return f.SlotFile(5) == good.toStdString(); }));
  EXPECT_EQ(f.PlayButton(5)->text(), "good.wav");
  EXPECT_EQ(StoredText("2File5"), good.toStdString());

  const QString notes = m_env.Path("notes.wav");
  {
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Running order, Monday: news, weather, traffic.\n");
  }
  const std::string gone = m_env.PathStd("gone.wav");
  struct Bad {
    std::string path;
    std::string says;  // within the error
  };
  const Bad bads[] = {{notes.toStdString(), "Slot 5, Bank C: " + notes.toStdString()},
                      {gone, "The file cannot be read: No such file or directory\nSlot 5, Bank C: " + gone}};
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.path);
    const size_t before = c.Replies().size();
    c.Send(Osc("/cuewell/load", {I(5), S(bad.path)}));
    ASSERT_TRUE(WaitUntil([&] { return !c.FirstStarting("/cuewell/error", before).empty(); }));
    EXPECT_NE(c.FirstStarting("/cuewell/error", before).find(bad.says), std::string::npos)
        << c.FirstStarting("/cuewell/error", before);
    EXPECT_EQ(f.SlotFile(5), good.toStdString());
    EXPECT_EQ(f.PlayButton(5)->text(), "good.wav");
  }
  EXPECT_EQ(StoredText("2File5"), good.toStdString());
  // A slot without a cart plays nothing and says nothing (as its button);
  // the cart loaded remotely plays. The commands run in order.
  const size_t before = c.Replies().size();
  c.Send(Osc("/cuewell/play", {I(1)}));
  c.Send(Osc("/cuewell/play", {I(5)}));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/playing 5 3"); }));
  EXPECT_EQ(c.FirstStarting("/cuewell/error", before), "");
  EXPECT_FALSE(c.Heard("/cuewell/playing 1 3"));
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
}

// Malformed and out-of-range messages are counted and ignored: the player
// does not move, the window gets no box, and the next good message works.
TEST_F(RemoteControl, BadMessagesAreCountedAndIgnored) {
  m_env.SetWaveOut("null");
  StoreCart(0, 1, MakeCart(m_env, "cart.wav"));
  TForm1& f = StartListening();
  OscClient& c = *m_client;
  std::string truncated = Osc("/cuewell/load", {I(1), S("/tmp/a.wav")});
  truncated.resize(truncated.size() - 4);
  std::string badTag = Osc("/cuewell/play", {I(1)});
  badTag[badTag.find(",i") + 1] = 'Q';
  const std::string cases[] = {
      Osc("/cuewell/play", {I(0)}),
      Osc("/cuewell/play", {I(17)}),
      Osc("/cuewell/play", {F(1.5f)}),
      Osc("/cuewell/play", {S("1")}),
      Osc("/cuewell/play"),
      Osc("/cuewell/play", {I(1), I(2)}),
      Osc("/cuewell/bank", {I(5)}),
      Osc("/cuewell/bank", {I(-1)}),
      Osc("/cuewell/stop", {I(1)}),
      Osc("/cuewell/load", {I(1), S("relative.wav")}),
      Osc("/cuewell/load", {S("/tmp/a.wav"), I(1)}),
      Osc("/cuewell/load", {I(0), S("/tmp/a.wav")}),
      Osc("/cuewell/fire", {I(1)}),
      std::string("#bundle\0\0\0\0\0\0\0\0\1", 16),
      truncated,
      badTag,
      std::string("/cuewell/play\0\0\0", 16),  // no type tags
      std::string("\xff\xfe\xfd", 3),
      std::string(),
  };
  uint64_t ignored = 0;
  for (const std::string& packet : cases) {
    SCOPED_TRACE(testing::PrintToString(packet));
    c.Send(packet);
    ++ignored;
    ASSERT_TRUE(WaitUntil([&] { return Server().Ignored() == ignored; })) << Server().Ignored();
  }
  EXPECT_EQ(Server().Handled(), 0u);
  EXPECT_FALSE(f.OnAir());
  EXPECT_EQ(f.CurrentBank(), 0);
  EXPECT_TRUE(c.Replies().empty()) << "nothing is said to a sender of nothing valid";
  c.Send(Osc("/cuewell/play", {I(1)}));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/playing 1 1"); }));
  EXPECT_EQ(f.PlayingSlot(), 1);
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
}

// A cart that ends by itself: the sender hears it start, the time left while
// it plays (once a second), and its end; the window shows the end.
TEST_F(RemoteControl, TheSenderHearsTheTimeLeftAndTheEnd) {
  const QString cart = MakeCart(m_env, "short.wav", 2.5);
  StoreCart(0, 9, cart);
  m_env.SetWaveOut("file:" + m_env.PathStd("heard.wav"));
  TForm1& f = StartListening();
  OscClient& c = *m_client;
  c.Send(Osc("/cuewell/play", {I(9)}));
  ASSERT_TRUE(WaitUntil([&] { return c.Heard("/cuewell/ended 9"); })) << testing::PrintToString(c.Replies());
  EXPECT_FALSE(f.OnAir());
  EXPECT_FALSE(f.CaptionIsRed(9));
  EXPECT_EQ(f.ProgressBar(9)->value(), 2500);
  const std::vector<std::string>& replies = c.Replies();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.front(), "/cuewell/playing 9 1");
  EXPECT_EQ(replies.back(), "/cuewell/ended 9");
  // Real time: a cart of 2.5 s spans at least two of the once-a-second
  // ticks. The time left only falls, from below the length (the start has
  // read ahead) to no less than 0.
  std::vector<int> remaining;
  for (const std::string& r : replies) {
    if (r.rfind("/cuewell/remaining 9 ", 0) == 0) remaining.push_back(std::stoi(r.substr(21)));
  }
  ASSERT_FALSE(remaining.empty()) << testing::PrintToString(replies);
  EXPECT_LT(remaining.front(), 2500) << testing::PrintToString(replies);
  EXPECT_GE(remaining.back(), 0);
  for (size_t i = 1; i < remaining.size(); ++i)
    EXPECT_LT(remaining[i], remaining[i - 1]) << testing::PrintToString(replies);
}

// A port that cannot be bound is said once, naming it, and the player runs on.
TEST_F(RemoteControl, APortInUseIsSaidOnceAndThePlayerRunsOn) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  socklen_t len = sizeof(a);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, cuewell::app::kOscPortValue, int32_t{port});
  StoreCart(0, 2, MakeCart(m_env, "cart.wav"));
  m_env.SetWaveOut("null");
  TForm1& f = Start();
  ASSERT_EQ(m_answers.Boxes().size(), 1) << m_answers.Boxes().join("; ").toStdString();
  EXPECT_TRUE(m_answers.Boxes()[0].startsWith("Cuewell: Remote control cannot listen: OSC port " +
                                              QString::number(port) + " on 127.0.0.1: Address already in use"))
      << m_answers.Boxes()[0].toStdString();
  EXPECT_FALSE(f.Remote()->OscListening());
  QTest::mouseClick(f.PlayButton(2), Qt::LeftButton);
  EXPECT_TRUE(f.OnAir());
  close(holder);
}

// Off by default: no port is opened, nothing is said.
TEST_F(RemoteControl, OffUnlessAPortIsGiven) {
  TForm1& f = Start();
  ASSERT_NE(f.Remote(), nullptr);
  EXPECT_FALSE(f.Remote()->OscListening());
  EXPECT_EQ(f.Remote()->Osc().Port(), 0);
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
  int port = 0;
  for (const char* bad : {"", "0", "65536", "90x", "-5", " 9000"})
    EXPECT_FALSE(cuewell::app::ParseOscPort(bad, port)) << bad;
  ASSERT_TRUE(cuewell::app::ParseOscPort("9000", port));
  EXPECT_EQ(port, 9000);
}

// --- MIDI ---------------------------------------------------------------------

rm::MidiEvent Note(int channel, int note) { return {rm::MidiEvent::NoteOn, channel, note, 100}; }

// The default pads fire slots of the bank shown; the hotkey editor learns a
// pad for the slot whose box was clicked, the mapping is stored and comes
// back at the next start; an editor closed while learning learns nothing.
TEST_F(RemoteControl, PadsFireSlotsAndTheHotkeyEditorLearnsOne) {
  m_env.SetWaveOut("null");
  const QString cart = MakeCart(m_env, "cart.wav");
  for (int n : {3, 5}) StoreCart(0, n, cart);
  TForm1& f = Start();
  rm::MidiInput& midi = f.Remote()->Midi();
  midi.Deliver(Note(9, 38));  // the default pad of slot 3
  EXPECT_EQ(f.PlayingSlot(), 3);
  EXPECT_TRUE(f.OnAir());

  {
    cuewell::app::TfHotkeys editor;
    cuewell::app::AttachMidiLearn(f, editor);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    QTest::mouseClick(editor.HotKey[4], Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return editor.SelectedSlot() == 5; }));
    QTest::mouseClick(editor.LearnButton, Qt::LeftButton);
    EXPECT_TRUE(editor.MoveNote->text().startsWith("Hit a pad (a note or a program change) for File 5."))
        << editor.MoveNote->text().toStdString();
    EXPECT_TRUE(midi.Learning());
    midi.Deliver(Note(2, 60));
    EXPECT_EQ(editor.MoveNote->text(), "Note 60 on channel 3 fires File 5 now.");
    EXPECT_EQ(f.PlayingSlot(), 3) << "the pad hit while learning plays nothing";
    EXPECT_NE(StoredText(cuewell::app::kMidiMapValue).find("N5=60@3"), std::string::npos);
    midi.Deliver(Note(2, 60));
    EXPECT_EQ(f.PlayingSlot(), 5);
    midi.Deliver(Note(3, 60));  // another channel
    EXPECT_EQ(f.PlayingSlot(), 5);
    EXPECT_EQ(midi.Fired(), 2u);

    // Learning ends with the editor: the pad then fires as mapped.
    QTest::mouseClick(editor.LearnButton, Qt::LeftButton);
    editor.hide();
    midi.Deliver(Note(0, 38));
    EXPECT_EQ(f.PlayingSlot(), 3);
    EXPECT_FALSE(midi.Learning());
    EXPECT_NE(StoredText(cuewell::app::kMidiMapValue).find("N5=60@3"), std::string::npos);
    EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
  }

  // The next start maps the learnt pad; without a sequencer it says so once,
  // since someone here uses MIDI.
  TForm1& again = Restart();
  again.Remote()->Midi().Deliver(Note(2, 60));
  EXPECT_EQ(again.PlayingSlot(), 5);
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
    ASSERT_EQ(m_answers.Boxes().size(), 1);
    EXPECT_TRUE(m_answers.Boxes()[0].startsWith("Cuewell: MIDI: no ALSA sequencer (/dev/snd/seq)"))
        << m_answers.Boxes()[0].toStdString();
  } else {
    EXPECT_TRUE(again.Remote()->Midi().Running());
  }
}

}  // namespace
