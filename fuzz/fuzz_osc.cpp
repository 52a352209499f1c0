// libFuzzer target: arbitrary bytes as one UDP datagram to the remote-control
// port. Decoding must neither crash nor hang, and what it takes must be a
// command the player can carry out: slot 1..16, bank 1..4, a load's path
// absolute and within the length limit.
#include <cstdint>
#include <cstdlib>

#include "remote/OscCommand.h"

using cuewell::remote::DecodeOscPacket;
using cuewell::remote::RemoteCommand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto d = DecodeOscPacket(data, size);
  if (!d.ok) return 0;
  const RemoteCommand& c = d.command;
  switch (c.kind) {
    case RemoteCommand::Play:
      if (c.number < 1 || c.number > 16) abort();
      break;
    case RemoteCommand::Bank:
      if (c.number < 1 || c.number > 4) abort();
      break;
    case RemoteCommand::Load:
      if (c.number < 1 || c.number > 16 || c.path.empty() || c.path[0] != '/' ||
          c.path.size() > cuewell::remote::kMaxLoadPath)
        abort();
      break;
    case RemoteCommand::Stop:
      break;
  }
  return 0;
}
