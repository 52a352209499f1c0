// The player core without a window, on the null and file: devices with a
// private settings store: one slot plays at a time and exactly the cart it
// shows, banks keep their own carts, an empty slot plays nothing, what is
// chosen comes back in the next player, what changes is reported in order,
// and what fails names the file and the slot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/output/MMWavOut.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"
#include "platform/WaveOut.h"
#include "player/Player.h"
#include "player/PlayerRemote.h"
#include "support/MainLoop.h"
#include "support/PlayerTestBase.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;
using cuewell::player::TPlayer;
using cuewell::player::TPlayerNote;
using cuewell::player::TPlayerObserver;

namespace {

// Frames of the 1 ms ramp from silence at the start of every delivery.
constexpr size_t kRampFrames = 45;

// Every report as one line, in order.
class Recorder : public TPlayerObserver {
 public:
  std::vector<std::string> Events;
  std::vector<std::string> Errors, Notices;
  void SlotCaptionChanged(int slot, const std::string& caption) override {
    Add("caption " + std::to_string(slot) + " " + caption);
  }
  void SlotLengthChanged(int slot, int32_t ms) override {
    Add("length " + std::to_string(slot) + " " + std::to_string(ms));
  }
  void SlotPositionChanged(int slot, int32_t ms) override {
    Add("position " + std::to_string(slot) + " " + std::to_string(ms));
  }
  void PlayTimeChanged(int32_t ms) override { Add("time " + std::to_string(ms)); }
  void SlotOnAirChanged(int slot, bool onAir) override {
    Add(std::string(onAir ? "on air " : "off air ") + std::to_string(slot));
  }
  void PlayingSlotChanged(int slot) override { Add("playing " + std::to_string(slot)); }
  // Apart from Events: the banks shown, in order.
  std::vector<int> Banks;
  void BankChanged(int bank) override { Banks.push_back(bank); }
  void PlayerMessage(TPlayerNote kind, const std::string& text) override {
    (kind == TPlayerNote::Error ? Errors : Notices).push_back(text);
    Add(std::string(kind == TPlayerNote::Error ? "error " : "notice ") + text);
  }
  // The events about slot n and the time display, in order.
  std::vector<std::string> About(int slot) const {
    const std::string n = std::to_string(slot);
    std::vector<std::string> out;
    for (const std::string& e : Events) {
      std::vector<std::string> words;
      for (size_t at = 0; at <= e.size();) {
        const size_t space = std::min(e.find(' ', at), e.size());
        words.push_back(e.substr(at, space - at));
        at = space + 1;
      }
      const bool named = words[0] == "caption" || words[0] == "length" || words[0] == "position";
      if (words[0] == "time" || (named && words[1] == n) || (!named && words.back() == n)) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    Events.clear();
    Errors.clear();
    Notices.clear();
  }

 private:
  void Add(std::string e) { Events.push_back(std::move(e)); }
};

// A 16-bit stereo 44100 Hz WAVE file whose samples are a pattern of its own
// (seed), so what is heard tells which cart it came from.
std::vector<int16_t> CartSamples(size_t frames, int seed) {
  std::vector<int16_t> s(frames * 2);
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed);
  for (int16_t& v : s) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>(static_cast<int>((x >> 16) % 4001) - 2000);
  }
  return s;
}

std::string WaveBytes(const std::vector<int16_t>& samples) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  std::string fmt = u16(1) + u16(2) + u32(44100) + u32(44100 * 4) + u16(4) + u16(16);
  std::string bytes = "RIFF" + u32(4 + 8 + 16 + 8 + data) + "WAVE" + "fmt " + u32(16) + fmt + "data" + u32(data);
  bytes.append(reinterpret_cast<const char*>(samples.data()), data);
  return bytes;
}

// The samples of a WAVE file the file: device wrote (behind its header).
std::vector<int16_t> HeardSamples(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  const size_t data = bytes.find("data");
  if (data == std::string::npos || bytes.size() < data + 8) return {};
  std::vector<int16_t> s((bytes.size() - data - 8) / 2);
  std::memcpy(s.data(), bytes.data() + data + 8, s.size() * 2);
  return s;
}

class Player : public testsupport::PlayerTestBase {
 protected:
  // A cart of `ms` milliseconds in the test's folder.
  std::string Cart(const std::string& name, int ms, int seed = 1) {
    const std::string path = m_registry.Dir().File(name);
    testsupport::WriteFile(path, WaveBytes(CartSamples(static_cast<size_t>(ms) * 441 / 10, seed)));
    return path;
  }
  // The player as the window starts it (its plug-in library missing: what
  // passes is unprocessed).
  void Start(TPlayer& p) { p.Start("no_such_plugin.dll"); }
  // Handles messages and ticks as the displays do while the cart plays,
  // until it has ended.
  bool PlayToTheEnd(TPlayer& p) {
    return testsupport::PumpUntil(
        [&] {
          if (p.OnAir()) p.Tick();
          return !p.OnAir();
        },
        20000);
  }

  Recorder m_seen;
};

TEST_F(Player, OneSlotPlaysAtATimeAndExactlyTheCartItShows) {
  const std::string a = Cart("a.wav", 2000, 1), b = Cart("b.wav", 300, 2);
  TPlayer p(&m_seen);
  Start(p);
  ASSERT_TRUE(p.Load(1, a));
  ASSERT_TRUE(p.Load(3, b));
  const std::string out = m_registry.Dir().File("heard.wav");
  cp::SetWaveOutBackend("file:" + out + ":fast");
  ASSERT_TRUE(p.Play(1));
  EXPECT_TRUE(p.OnAir());
  EXPECT_EQ(p.PlayingSlot(), 1);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return p.WaveOut()->GetPosition() > 0; }));
  m_seen.Clear();
  ASSERT_TRUE(p.Play(3));
  // Slot 1 is emptied (it keeps its cart), slot 3 alone is on air.
  EXPECT_TRUE(p.AudioFile(1)->FileName().empty());
  EXPECT_EQ(p.SlotFile(1), a);
  EXPECT_EQ(p.PlayingSlot(), 3);
  for (int n = 1; n <= 16; ++n) EXPECT_EQ(p.AudioFile(n)->Enabled(), n == 3) << n;
  EXPECT_EQ(m_seen.About(3), (std::vector<std::string>{"length 3 0", "position 3 0", "off air 3", "on air 3",
                                                       "playing 3", "length 3 300"}));
  m_seen.Clear();
  ASSERT_TRUE(PlayToTheEnd(p));
  // The end: the slot leaves the air at its whole length, the output closes.
  EXPECT_EQ(m_seen.Events.back(), "time 300");
  EXPECT_EQ(m_seen.About(3).back(), "time 300");
  EXPECT_NE(std::find(m_seen.Events.begin(), m_seen.Events.end(), "off air 3"), m_seen.Events.end());
  EXPECT_FALSE(p.WaveOut()->IsOpen());
  EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();
  // What was heard after slot 1's beginning is slot 3's cart, whole.
  const std::vector<int16_t> heard = HeardSamples(out);
  const std::vector<int16_t> cart = CartSamples(300 * 441 / 10, 2);
  auto from = std::search(heard.begin(), heard.end(), cart.begin() + kRampFrames * 2, cart.end());
  ASSERT_NE(from, heard.end()) << "slot 3's cart is heard whole";
  EXPECT_TRUE(std::all_of(from + static_cast<long>(cart.size() - kRampFrames * 2), heard.end(), [](int16_t v) {
    return v == 0;
  })) << "nothing but silence behind it";
}

TEST_F(Player, AnEmptySlotPlaysNothingAndLeavesTheAirAlone) {
  const std::string a = Cart("a.wav", 5000);
  TPlayer p(&m_seen);
  Start(p);
  ASSERT_TRUE(p.Load(2, a));
  ASSERT_TRUE(p.Play(2));
  m_seen.Clear();
  for (int empty : {1, 9, 16}) EXPECT_FALSE(p.Play(empty)) << empty;
  EXPECT_TRUE(m_seen.Events.empty()) << m_seen.Events.front();
  EXPECT_TRUE(p.OnAir());
  EXPECT_EQ(p.PlayingSlot(), 2);
  EXPECT_TRUE(p.WaveOut()->IsOpen());
  // A cleared slot is empty too; the cart on air leaves it with its file
  // (the fill must not pull through a file being replaced).
  p.Clear(2);
  EXPECT_EQ(m_seen.Events.back(), "caption 2 Start");
  EXPECT_FALSE(p.OnAir());
  EXPECT_FALSE(p.WaveOut()->IsOpen());
  p.CloseOutput();
  EXPECT_FALSE(p.Play(2));
  EXPECT_FALSE(p.WaveOut()->IsOpen());
}

TEST_F(Player, EachBankKeepsItsOwnCartsAndTheChoicesComeBack) {
  const std::string a = Cart("a.wav", 200, 1), b = Cart("b.wav", 200, 2), c = Cart("c.wav", 200, 3);
  {
    TPlayer p(&m_seen);
    Start(p);
    ASSERT_TRUE(p.Load(2, a));
    p.SetBank(2);
    EXPECT_EQ(p.SlotFile(2), "");
    EXPECT_TRUE(p.AudioFile(2)->IsEmpty());
    ASSERT_TRUE(p.Load(2, b));
    ASSERT_TRUE(p.Load(16, c));
    m_seen.Clear();
    p.SetBank(0);
    EXPECT_EQ(p.SlotFile(2), a);
    EXPECT_EQ(p.SlotFile(16), "");
    // Every caption back to "Play", then the bank's own.
    ASSERT_EQ(m_seen.Events.front(), "caption 1 Play");
    EXPECT_EQ(m_seen.About(2).front(), "caption 2 Play");
    EXPECT_NE(std::find(m_seen.Events.begin(), m_seen.Events.end(), "caption 2 a.wav"), m_seen.Events.end());
    p.SetBank(2);
    p.SetLoudness(1000);
    p.SetCompressor(false);
    p.StoreRecord({});
    ASSERT_TRUE(p.FlushSettings(20000));
  }
  m_seen.Clear();
  TPlayer again(&m_seen);
  Start(again);
  EXPECT_EQ(again.Bank(), 2);
  EXPECT_EQ(again.SlotFile(2), b);
  EXPECT_EQ(again.SlotFile(16), c);
  EXPECT_FALSE(again.AudioFile(16)->IsEmpty()) << "restored carts are loaded";
  EXPECT_EQ(again.DialogDirectory(), m_registry.Dir().Path().string());
  EXPECT_EQ(again.Loudness(), 1000);
  EXPECT_EQ(again.Volume()->Volume(), 1000);
  EXPECT_FALSE(again.Compressor());
  EXPECT_FALSE(again.PlugIn()->Enabled());
  EXPECT_EQ(m_seen.Notices, std::vector<std::string>{cuewell::player::kPlugInFailedText});
  EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();
  again.SetBank(0);
  EXPECT_EQ(again.SlotFile(2), a);
}

TEST_F(Player, WhatCannotPlayIsNamedWithItsSlotAndTheAirIsLeftAlone) {
  const std::string good = Cart("good.wav", 5000);
  const std::string gone = m_registry.Dir().File("gone.wav");
  const std::string pipe = m_registry.Dir().File("pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string text = m_registry.Dir().File("notes.wav");
  testsupport::WriteFile(text, "Running order, Monday: news, weather, traffic.\n");
  TPlayer p(&m_seen);
  Start(p);
  ASSERT_TRUE(p.Load(4, good));
  ASSERT_TRUE(p.Play(4));
  struct Case {
    const std::string& path;
    int slot;
    std::string message;
  };
  const Case cases[] = {
      {gone, 2, "The file cannot be read: No such file or directory\nSlot 2, Bank A: " + gone},
      {pipe, 3, "This is not a valid Audiofile: it is a named pipe, not a file\nSlot 3, Bank A: " + pipe},
      {text, 5, "This is not a valid Audiofile\nSlot 5, Bank A: " + text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    m_seen.Clear();
    EXPECT_FALSE(p.Load(c.slot, c.path));
    EXPECT_EQ(m_seen.Errors, std::vector<std::string>{c.message});
    EXPECT_EQ(p.SlotFile(c.slot), "");
    EXPECT_TRUE(p.OnAir());
    EXPECT_EQ(p.PlayingSlot(), 4);
  }
  // Loaded, then renamed away: Play says so before anything on air moves.
  const std::string moved = Cart("moved.wav", 500);
  ASSERT_TRUE(p.Load(6, moved));
  std::filesystem::rename(moved, m_registry.Dir().File("elsewhere.wav"));
  m_seen.Clear();
  EXPECT_FALSE(p.Play(6));
  EXPECT_EQ(m_seen.Events, std::vector<std::string>{
                               "error The file cannot be read: No such file or directory\nSlot 6, Bank A: " + moved});
  EXPECT_TRUE(p.OnAir());
  EXPECT_EQ(p.PlayingSlot(), 4);
  p.CloseOutput();
  p.StoreRecord({});
  ASSERT_TRUE(p.FlushSettings(20000));

  // At the next start every stored cart that cannot play is named in one
  // message; the others are restored.
  m_seen.Clear();
  TPlayer again(&m_seen);
  Start(again);
  ASSERT_EQ(m_seen.Errors.size(), 1u);
  EXPECT_EQ(m_seen.Errors[0], "The file cannot be read: No such file or directory\nSlot 6, Bank A: " + moved);
  EXPECT_FALSE(again.AudioFile(4)->IsEmpty());
  EXPECT_EQ(again.SlotFile(6), moved) << "the slot keeps showing its cart";
}

// The plug-in starts at the player's start, switched as the compressor is
// stored; without the library the player says so once and plays
// unprocessed.
TEST_F(Player, ThePlugInStartsSwitchedAsStored) {
  struct Case {
    const char* library;
    bool compressor;
    bool loaded;
  };
  for (const Case& c :
       {Case{"dsp_enh.dll", true, true}, Case{"dsp_enh.dll", false, true}, Case{"no_such_plugin.dll", true, false}}) {
    SCOPED_TRACE(std::string(c.library) + (c.compressor ? " on" : " off"));
    {
      TPlayer p(nullptr);
      p.SetCompressor(c.compressor);
      ASSERT_TRUE(p.FlushSettings(20000));
    }
    m_seen.Clear();
    TPlayer p(&m_seen);
    p.Start(c.library);
    EXPECT_EQ(p.PlugIn()->HasPlugIn(), c.loaded);
    EXPECT_EQ(p.PlugIn()->Enabled(), c.compressor);
    EXPECT_EQ(m_seen.Notices.empty(), c.loaded);
    EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();
  }
}

}  // namespace

// Remote commands drive the core as the window's controls do: the observer
// sees every change (the bank chosen too); a command for a sender answers it
// instead of the observer, one for the operator's pad reports as a click;
// the listener hears each start, stop and end with the status already true.
TEST_F(Player, RemoteCommandsDriveTheCoreAndAnswerTheirSender) {
  const std::string a = Cart("a.wav", 3000, 1), b = Cart("b.wav", 200, 2), gone = m_registry.Dir().File("gone.wav");
  TPlayer p(&m_seen);
  Start(p);
  ASSERT_TRUE(p.Load(2, a));
  std::vector<std::string> refused;
  cuewell::player::TPlayerRemote sender(p, [&](const std::string& text) { refused.push_back(text); });
  cuewell::player::TPlayerRemote pad(p);
  std::vector<int> heard;  // the playing slot each time the air changed
  p.SetOnAirListener([&] { heard.push_back(sender.RemoteStatus().playingSlot); });

  sender.RemotePlay(2);
  EXPECT_EQ(p.PlayingSlot(), 2);
  auto status = sender.RemoteStatus();
  EXPECT_EQ(status.playingSlot, 2);
  EXPECT_EQ(status.bank, 1);
  EXPECT_GE(status.remainingMs, 0);
  EXPECT_LE(status.remainingMs, 3000);
  sender.RemoteBank(1);  // the bank shown: nothing changes
  EXPECT_TRUE(p.OnAir());
  m_seen.Clear();
  sender.RemoteStop();
  EXPECT_FALSE(p.OnAir());
  EXPECT_FALSE(p.WaveOut()->IsOpen());
  EXPECT_EQ(m_seen.About(2), (std::vector<std::string>{"off air 2"}));
  EXPECT_EQ(sender.RemoteStatus().playingSlot, 0);
  EXPECT_EQ(heard, (std::vector<int>{2, 0}));

  // A load answers with the Load's words and leaves the slot as it was.
  const std::string missing = sender.RemoteLoad(3, gone);
  EXPECT_EQ(missing, "The file cannot be read: No such file or directory\nSlot 3, Bank A: " + gone);
  EXPECT_EQ(p.SlotFile(3), "");
  EXPECT_EQ(sender.RemoteLoad(3, b), "");
  EXPECT_EQ(p.SlotFile(3), b);
  EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();

  // A cart gone since its load: the sender hears it; from the pad, the
  // operator's window does.
  ASSERT_TRUE(p.Load(5, b));
  const std::string moved = m_registry.Dir().File("moved.wav");
  ASSERT_TRUE(p.Load(6, a));
  std::filesystem::rename(a, moved);
  sender.RemotePlay(6);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "The file cannot be read: No such file or directory\nSlot 6, Bank A: " + a);
  EXPECT_TRUE(m_seen.Errors.empty());
  pad.RemotePlay(6);
  EXPECT_EQ(refused.size(), 1u);
  ASSERT_EQ(m_seen.Errors.size(), 1u);
  EXPECT_EQ(m_seen.Errors[0], refused[0]);

  // Another bank as Load Bank; a cart that ends by itself is heard ending.
  m_seen.Banks.clear();
  sender.RemoteBank(2);
  EXPECT_EQ(p.Bank(), 1);
  EXPECT_EQ(m_seen.Banks, std::vector<int>{1});
  ASSERT_TRUE(p.Load(4, b));
  heard.clear();
  sender.RemotePlay(4);
  // Everything delivered, the end not yet heard: nothing is left (the
  // source itself reads 0 again once its file is through).
  ASSERT_TRUE(testsupport::PumpUntil([&] { return p.Mixer(1)->PortFinished(3); }));
  EXPECT_EQ(sender.RemoteStatus().playingSlot, 4);
  EXPECT_EQ(sender.RemoteStatus().remainingMs, 0);
  ASSERT_TRUE(PlayToTheEnd(p));
  EXPECT_EQ(heard, (std::vector<int>{4, 0}));
  EXPECT_EQ(sender.RemoteStatus().bank, 2);
  EXPECT_EQ(refused.size(), 1u);
}
