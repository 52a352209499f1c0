#pragma once
// Remote control of the player core: OSC and MIDI commands (remote/) drive
// TPlayer exactly as the window's controls do, never the window's widgets;
// the window shows what happened through TPlayerObserver as for its own
// clicks.
//
//   play n   the cart slot n of the bank shown holds, as its Play button
//   stop     as Escape, and the slot leaves the air
//   bank n   bank n (1..4) as Load Bank; the bank shown again changes nothing
//   load n   the file into slot n with the checks of Load
//
// Threads: main thread throughout. TRemotePoster carries the remote threads'
// commands there through the platform queue (one posted message per batch).
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/MessageQueue.h"
#include "player/Player.h"
#include "remote/RemoteTarget.h"

namespace cuewell::player {

class TPlayerRemote : public cuewell::remote::RemoteTarget {
 public:
  // Where the messages of a command go: unset, to the player's observer, as
  // for the window's own controls (a pad of the operator's controller); set,
  // to the caller, which answers the sender (OSC) instead of stopping the
  // operator's window with a box it did not cause.
  using Refusal = std::function<void(const std::string& text)>;
  explicit TPlayerRemote(TPlayer& player, Refusal refused = {});

  void RemotePlay(int slot) override;
  void RemoteStop() override;
  void RemoteBank(int bank) override;
  // The load's message ("" when loaded) always comes back; the slot keeps
  // what it had when it is refused.
  std::string RemoteLoad(int slot, const std::string& path) override;
  Status RemoteStatus() override;

 private:
  // Runs a command; its messages (and an error it raises) go where Refusal
  // says.
  void Run(const std::function<void()>& command);

  TPlayer& m_player;
  Refusal m_refused;
};

// Posts functions to the main thread for the remote threads: a target of
// the platform queue (the Qt loop drains it in the program, the plain loop in
// tools and benchmarks). Make, destroy and drain on the main thread; post
// from any thread. Destroy it after the servers that post to it are stopped.
class TRemotePoster : public cuewell::platform::MessageTarget {
 public:
  void Post(std::function<void()> call);
  // The poster the remote servers take.
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> call) { Post(std::move(call)); };
  }

  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;

 private:
  std::mutex m_mutex;  // guards what follows; never held across a call
  std::deque<std::function<void()>> m_calls;
  bool m_posted = false;
};

}  // namespace cuewell::player
