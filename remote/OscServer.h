#pragma once
// Remote control over OSC (UDP): a socket and a thread of its own receive
// and decode; commands run on the main thread, through the poster the owner
// gives (the player's RunOnMainThread or a posted message), which must
// return at once. The status goes back to every address that sent a valid
// command (the last eight): a slot that starts, once a second the time left,
// a slot that ends, a refused load (see OscCommand.h).
//
// Threads: the OSC thread alone reads and writes the socket; the main thread
// runs Start, Stop, the commands, the status reports and StatusChanged. One
// mutex guards the command and reply queues and the senders; it is never
// held across a call to the target, the poster or the socket. Malformed,
// unknown and out-of-range messages are counted and dropped on the OSC
// thread; at most kMaxPending commands wait for the main thread (more are
// counted and dropped), so a flood never blocks the window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/RemoteTarget.h"

namespace cuewell::remote {

struct OscOptions {
  int port = 0;  // 0: a free port (Port() tells which)
  std::string bindAddress = "127.0.0.1";  // only this machine, unless set
};

using MainThreadPoster = std::function<void(std::function<void()>)>;

class OscServer {
 public:
  static constexpr size_t kMaxPending = 64;

  OscServer(RemoteTarget& target, MainThreadPoster post);
  ~OscServer();
  OscServer(const OscServer&) = delete;
  OscServer& operator=(const OscServer&) = delete;

  // Main thread: binds and starts the OSC thread. False with why ("OSC port
  // 9000 on 127.0.0.1: Address already in use") when it cannot.
  bool Start(const OscOptions& options, std::string& why);
  // Main thread: ends the thread and closes the socket; commands still
  // posted do nothing.
  void Stop();
  int Port() const;
  // Messages taken as commands, and those ignored, since Start.
  uint64_t Handled() const;
  uint64_t Ignored() const;
  // The reason the last message was ignored (tests, a log).
  std::string LastIgnored() const;
  // Main thread: the player's state changed (a cart started, ended or was
  // stopped); the senders hear of it now rather than at the next second.
  void StatusChanged();
  // Main thread: a command was refused (a play or a bank's carts that cannot
  // be played); the senders hear the message as /cuewell/error.
  void Refused(const std::string& text);

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};

}  // namespace cuewell::remote
