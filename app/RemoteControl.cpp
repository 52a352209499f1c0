#include "app/RemoteControl.h"

#include <QPointer>
#include <QString>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "app/Unit1.h"
#include "app/uHotky.h"
#include "remote/MidiMap.h"

namespace cuewell::app {

namespace pl = cuewell::player;
namespace rm = cuewell::remote;

namespace {

std::atomic<int> g_commandLinePort{0};

}  // namespace

void SetCommandLineOscPort(int port) { g_commandLinePort = port; }
int CommandLineOscPort() { return g_commandLinePort; }

bool ParseOscPort(const std::string& text, int& port) {
  const char* end = text.data() + text.size();
  int value = 0;
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value < 1 || value > 65535) return false;
  port = value;
  return true;
}

TRemoteControl::TRemoteControl(pl::TPlayer& player)
    : m_player(player),
      // A sender's command that the player refuses is answered to the sender
      // (and logged), never a box over the operator's window.
      m_oscTarget(player,
                  [this](const std::string& text) {
                    std::fprintf(stderr, "cuewell: OSC command refused: %s\n", text.c_str());
                    m_osc->Refused(text);
                  }),
      // A pad is the operator's own hand: its refusals are shown as a
      // click's are.
      m_midiTarget(player),
      m_osc(std::make_unique<rm::OscServer>(m_oscTarget, m_poster.Poster())),
      m_midi(std::make_unique<rm::MidiInput>(m_midiTarget, m_poster.Poster())) {
  // Senders hear of a cart that starts, ends or is stopped at once.
  m_player.SetOnAirListener([this] { m_osc->StatusChanged(); });
}

TRemoteControl::~TRemoteControl() {
  m_player.SetOnAirListener(nullptr);
  m_osc->Stop();
  m_midi->Stop();
}

std::vector<std::string> TRemoteControl::Start() {
  std::vector<std::string> say;
  int port = CommandLineOscPort();
  if (port == 0) port = m_player.ReadSetting(kOscPortValue, int32_t{0}).AsInteger();
  if (port > 0) {
    rm::OscOptions options;
    options.port = port;
    const std::string bind = m_player.ReadSetting(kOscBindAddressValue, std::string()).AsString();
    if (!bind.empty()) options.bindAddress = bind;
    std::string why;
    m_oscListening = m_osc->Start(options, why);
    if (!m_oscListening) {
      say.push_back("Remote control cannot listen: " + why +
                    ". Cuewell plays on without OSC; choose another port (--osc-port, or the stored "
                    "\"OscPort\").");
    }
  }

  // A stored mapping, even an empty one, replaces the default pads.
  const bool learnt = m_player.Settings() && m_player.Settings()->Find(kMidiMapValue);
  if (learnt) m_midi->SetMap(rm::MidiMapFromText(m_player.ReadSetting(kMidiMapValue, std::string()).AsString()));
  // Said once where it matters: at the start when pads were learnt here,
  // else when Learn is pressed in the hotkey editor.
  if (!m_midi->Start(m_midiProblem) && learnt)
    say.push_back(m_midiProblem + ". Cuewell plays on without MIDI; the learnt pads fire nothing.");
  return say;
}

void TRemoteControl::LearnMidi(int slot, const std::function<void(const std::string&)>& told,
                               const std::function<bool()>& wanted) {
  std::string request = "Hit a pad (a note or a program change) for File " + std::to_string(slot) + ".";
  if (!m_midiProblem.empty()) request += " " + m_midiProblem + ".";
  told(request);
  m_midi->Learn([this, slot, told, wanted](const rm::MidiEvent& event) {
    if (!wanted()) {
      // On air again: the pad does what it did before.
      m_midi->Deliver(event);
      return;
    }
    rm::MidiMap map = m_midi->Map();
    if (!rm::LearnMidi(map, slot, event)) return;
    m_midi->SetMap(map);
    m_player.WriteSetting(kMidiMapValue, rm::MidiMapText(map));
    const auto& bindings = event.kind == rm::MidiEvent::NoteOn ? map.notes : map.programs;
    std::string text = rm::MidiBindingText(bindings[static_cast<size_t>(slot - 1)]);
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    told(text + " fires File " + std::to_string(slot) + " now.");
  });
}

void AttachMidiLearn(TForm1& form, TfHotkeys& editor) {
  QPointer<TfHotkeys> shown(&editor);
  editor.LearnRequested = [&form, shown](int slot) {
    TRemoteControl* remote = form.Remote();
    if (!remote) return;
    remote->LearnMidi(
        slot,
        [shown](const std::string& text) {
          if (shown) shown->ShowNote(QString::fromStdString(text));
        },
        [shown] { return shown && shown->isVisible(); });
  };
}

}  // namespace cuewell::app
