#pragma once
// What remote control drives: the player core, never the window's widgets.
// Every call comes on the main thread (the remote module posts them there).
#include <cstdint>
#include <string>

namespace cuewell::remote {

class RemoteTarget {
 public:
  virtual ~RemoteTarget() = default;
  // Plays slot 1..16 of the bank shown, as its Play button (a slot without
  // a cart does nothing).
  virtual void RemotePlay(int slot) = 0;
  // Stops, as Escape.
  virtual void RemoteStop() = 0;
  // Shows bank 1..4, as Load Bank.
  virtual void RemoteBank(int bank) = 0;
  // Loads the file into slot 1..16 of the bank shown, with the checks of
  // Load. Empty when loaded, else the message the window would show.
  virtual std::string RemoteLoad(int slot, const std::string& path) = 0;

  struct Status {
    int playingSlot = 0;  // 1..16, 0 when nothing plays
    int bank = 1;         // 1..4
    int64_t remainingMs = 0;  // of the playing cart
  };
  virtual Status RemoteStatus() = 0;
};

}  // namespace cuewell::remote
