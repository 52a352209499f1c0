#pragma once
// The remote commands and their OSC form. Decoding is a pure function of one
// received packet: a command, or the reason it is ignored. Any thread.
//
//   /cuewell/play i      plays slot 1..16 of the bank shown
//   /cuewell/stop        stops, as Escape
//   /cuewell/bank i      shows bank 1..4
//   /cuewell/load i s    loads the file at the absolute path s into slot 1..16
//
// An integer argument may come as int32 or int64, or as a float or double
// that holds a whole number (many controllers send only floats). Bundles,
// other addresses, other argument lists and numbers out of range are
// ignored, with the reason.
#include <cstddef>
#include <cstdint>
#include <string>

namespace cuewell::remote {

constexpr int kSlots = 16;
constexpr int kBanks = 4;
// The longest path a load takes (PATH_MAX).
constexpr size_t kMaxLoadPath = 4096;

struct RemoteCommand {
  enum Kind { Play, Stop, Bank, Load } kind = Stop;
  int number = 0;    // the slot (Play, Load) or the bank (Bank), from 1
  std::string path;  // Load
};

struct OscDecoded {
  bool ok = false;
  RemoteCommand command;
  std::string why;  // when not ok: what was wrong, for the log and tests
};

// One UDP payload as received.
OscDecoded DecodeOscPacket(const void* data, size_t size);

// The replies the player sends to the addresses that commanded it.
//   /cuewell/playing ii    slot, bank: the slot started playing
//   /cuewell/remaining ii  slot, milliseconds left: once a second while it plays
//   /cuewell/ended i       slot: it plays no more (its end, or a stop)
//   /cuewell/error s       a command was refused (a load's message)
// Serialised OSC, ready to send; empty when liblo cannot make it.
std::string OscReply(const char* path, int a);
std::string OscReply(const char* path, int a, int b);
std::string OscReply(const char* path, const std::string& text);

}  // namespace cuewell::remote
