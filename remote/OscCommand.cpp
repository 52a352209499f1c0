// Decoding on liblo's deserialiser: it checks the packet's structure (the
// address, the type tags, every argument's size and padding); what it takes
// is then matched against the four commands.
#include "remote/OscCommand.h"

#include <lo/lo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace cuewell::remote {

namespace {

// A deleter so that a deserialised message is freed on every return path of DecodeOscPacket.
struct MessageFree {
  void operator()(lo_message m) const { lo_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree>;

// A refusal has ok false, the reason, and a default command.
OscDecoded Refuse(std::string why) {
  OscDecoded d;
  d.why = std::move(why);
  return d;
}

// An integer argument: int32, int64, or a float / double holding a whole
// number in int range. liblo's argument records sit at 4-byte offsets in its
// buffer, so they are copied out, not read in place.
template <class T>
T Read(const lo_arg* arg) {
  T v;
  std::memcpy(&v, arg, sizeof(v));
  return v;
}
// A float or double is taken only when finite, integral and within ±1e9, so the cast to int64 is
// defined. For example, 3.0f gives 3, while 3.5 or NaN is refused. Any other type tag, a string
// included, is refused.
bool WholeNumber(char type, const lo_arg* arg, int64_t& out) {
  switch (type) {
    case LO_INT32: out = Read<int32_t>(arg); return true;
    case LO_INT64: out = Read<int64_t>(arg); return true;
    case LO_FLOAT:
    case LO_DOUBLE: {
      const double v = type == LO_FLOAT ? Read<float>(arg) : Read<double>(arg);
      if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 1e9) return false;
      out = static_cast<int64_t>(v);
      return true;
    }
    default: return false;
  }
}

// Reads only argv[0]. Callers check the type list's length first, so argv[0] exists. The range is
// 1..max: /cuewell/bank 5 with kBanks 4 is refused as "bank 5 is out of range (1 to 4)".
OscDecoded Numbered(const std::string& path, RemoteCommand::Kind kind, const char* types, lo_arg** argv, int max,
                    const char* what) {
  int64_t n = 0;
  if (!WholeNumber(types[0], argv[0], n)) return Refuse(path + ": the " + what + " is not a whole number");
  if (n < 1 || n > max) {
    return Refuse(path + ": " + what + " " + std::to_string(n) + " is out of range (1 to " + std::to_string(max) + ")");
  }
  OscDecoded d;
  d.ok = true;
  d.command.kind = kind;
  d.command.number = static_cast<int>(n);
  return d;
}

}  // namespace

OscDecoded DecodeOscPacket(const void* data, size_t size) {
  // OSC pads every part to four bytes, so a size that is not a multiple of four is refused. Zero
  // is refused before first[0] is read.
  if (size == 0 || size % 4 != 0) return Refuse("not an OSC packet (" + std::to_string(size) + " bytes)");
  // liblo takes the bytes as writable and aligned: a copy of them.
  std::vector<uint32_t> copy((size + 3) / 4);
  std::memcpy(copy.data(), data, size);
  const char* first = reinterpret_cast<const char*>(copy.data());
  // A message address starts with '/' and a bundle with '#'. Bundles are refused outright.
  if (first[0] != '/') return Refuse(first[0] == '#' ? "an OSC bundle (not taken)" : "not an OSC message");
  const char* address = lo_get_path(copy.data(), static_cast<ssize_t>(size));
  if (!address) return Refuse("a damaged OSC address");
  const std::string path(address);
  int result = 0;
  // result receives liblo's error code, which the refusal text carries.
  Message m(lo_message_deserialise(copy.data(), size, &result));
  if (!m) return Refuse(path + ": a damaged OSC message (" + std::to_string(result) + ")");
  const std::string types = lo_message_get_types(m.get());
  lo_arg** argv = lo_message_get_argv(m.get());
  // Addresses are compared as exact strings, so an OSC wildcard address matches no command.
  if (path == "/cuewell/stop") {
    if (!types.empty()) return Refuse(path + ": takes no arguments");
    OscDecoded d;
    d.ok = true;
    d.command.kind = RemoteCommand::Stop;
    return d;
  }
  if (path == "/cuewell/play" || path == "/cuewell/bank") {
    // The length is checked before Numbered reads argv[0].
    if (types.size() != 1) return Refuse(path + ": takes one number");
    return path == "/cuewell/play" ? Numbered(path, RemoteCommand::Play, types.c_str(), argv, kSlots, "slot")
                                   : Numbered(path, RemoteCommand::Bank, types.c_str(), argv, kBanks, "bank");
  }
  if (path == "/cuewell/load") {
    // A string or a symbol both arrive as null-terminated text and are read the same way below.
    if (types.size() != 2 || (types[1] != LO_STRING && types[1] != LO_SYMBOL)) {
      return Refuse(path + ": takes a slot and a path");
    }
    OscDecoded d = Numbered(path, RemoteCommand::Load, types.c_str(), argv, kSlots, "slot");
    if (!d.ok) return d;
    const char* file = reinterpret_cast<const char*>(argv[1]);
    const size_t length = std::strlen(file);
    if (length == 0 || file[0] != '/') return Refuse(path + ": the file is not an absolute path");
    // A path of exactly kMaxLoadPath bytes is taken; one byte more is refused.
    if (length > kMaxLoadPath) return Refuse(path + ": the path is longer than " + std::to_string(kMaxLoadPath) + " bytes");
    d.command.path.assign(file, length);
    return d;
  }
  return Refuse(path + ": not a command of this player");
}

namespace {

// Takes ownership of m and frees it. A null m gives an empty string, and Reply treats that as
// nothing to send.
std::string Serialise(const char* path, lo_message m) {
  std::string out;
  if (!m) return out;
  size_t size = 0;
  if (void* bytes = lo_message_serialise(m, path, nullptr, &size)) {
    out.assign(static_cast<const char*>(bytes), size);
    free(bytes);
  }
  lo_message_free(m);
  return out;
}

}  // namespace

// Each overload adds its int32 or string arguments in the order given. The address is attached
// only when serialising.
std::string OscReply(const char* path, int a) {
  lo_message m = lo_message_new();
  if (m) lo_message_add_int32(m, a);
  return Serialise(path, m);
}

std::string OscReply(const char* path, int a, int b) {
  lo_message m = lo_message_new();
  if (m) {
    lo_message_add_int32(m, a);
    lo_message_add_int32(m, b);
  }
  return Serialise(path, m);
}

std::string OscReply(const char* path, const std::string& text) {
  lo_message m = lo_message_new();
  if (m) lo_message_add_string(m, text.c_str());
  return Serialise(path, m);
}

}  // namespace cuewell::remote
