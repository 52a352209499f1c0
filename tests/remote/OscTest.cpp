// Remote control over OSC: the decoder on a table of good and bad packets
// (built with liblo, then edited bytes), and the server on a real UDP socket
// with a target double: commands reach the target only on the "main"
// thread, in order, across banks; bad ones are counted and never reach it;
// a flood waits in a bounded queue; the status goes back to the sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/OscCommand.h"
#include "remote/OscServer.h"

using namespace cuewell::remote;

namespace {

// One OSC message: path, then arguments by type ('i' int, 'h' int64, 'f'
// float, 'd' double, 's' string, 'S' symbol).
struct Arg {
  // Packet reads only the letters listed above; for any other letter it adds no argument to the
  // message.
  char type;
  // Packet narrows this to the chosen type's width; a double holds every int32 exactly, so
  // I(-2147483648.0) yields the smallest int32.
  double number = 0;
  // Only 's' and 'S' arguments read this.
  std::string text;
};
// Builds the message with liblo and serialises it with its path, so the tables below can edit or
// cut real OSC bytes to make damaged packets.
std::string Packet(const char* path, std::vector<Arg> args = {}) {
  lo_message m = lo_message_new();
  for (const Arg& a : args) {
    switch (a.type) {
      case 'i': lo_message_add_int32(m, static_cast<int32_t>(a.number)); break;
      case 'h': lo_message_add_int64(m, static_cast<int64_t>(a.number)); break;
      case 'f': lo_message_add_float(m, static_cast<float>(a.number)); break;
      case 'd': lo_message_add_double(m, a.number); break;
      case 's': lo_message_add_string(m, a.text.c_str()); break;
      case 'S': lo_message_add_symbol(m, a.text.c_str()); break;
    }
  }
  size_t size = 0;
  // With no buffer given, liblo allocates one and reports its length in size, so the caller must
  // free it.
  void* bytes = lo_message_serialise(m, path, nullptr, &size);
  // The length form of the constructor keeps the NUL padding that OSC uses to align fields to four
  // bytes.
  std::string out(static_cast<const char*>(bytes), size);
  free(bytes);
  lo_message_free(m);
  return out;
}
Arg I(double v) { return {'i', v, ""}; }
Arg N(char type, double v) { return {type, v, ""}; }
Arg S(const std::string& s) { return {'s', 0, s}; }

// A float 3, an int64 7 and a double 12 all decode to whole slots, and load takes its path as a
// string or a symbol; play and stop carry an empty path.
TEST(OscDecode, GoodMessagesBecomeCommands) {
  struct Case {
    std::string packet;
    RemoteCommand::Kind kind;
    int number;
    std::string path;
  };
  const Case cases[] = {
      {Packet("/cuewell/play", {I(1)}), RemoteCommand::Play, 1, ""},
      {Packet("/cuewell/play", {I(16)}), RemoteCommand::Play, 16, ""},
      {Packet("/cuewell/play", {N('f', 3)}), RemoteCommand::Play, 3, ""},
      {Packet("/cuewell/play", {N('h', 7)}), RemoteCommand::Play, 7, ""},
      {Packet("/cuewell/play", {N('d', 12)}), RemoteCommand::Play, 12, ""},
      {Packet("/cuewell/stop"), RemoteCommand::Stop, 0, ""},
      {Packet("/cuewell/bank", {I(4)}), RemoteCommand::Bank, 4, ""},
      {Packet("/cuewell/load", {I(2), S("/carts/jingle 1.wav")}), RemoteCommand::Load, 2, "/carts/jingle 1.wav"},
      {Packet("/cuewell/load", {I(16), Arg{'S', 0, "/a.mp3"}}), RemoteCommand::Load, 16, "/a.mp3"},
  };
  for (const Case& c : cases) {
    // DecodeOscPacket takes raw bytes and a length; it returns ok with a command, or the refusal
    // text in why.
    const OscDecoded d = DecodeOscPacket(c.packet.data(), c.packet.size());
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(c.kind, d.command.kind);
    EXPECT_EQ(c.number, d.command.number);
    EXPECT_EQ(c.path, d.command.path);
  }
}

// Each case checks only the start of the reason, so the decoder may append detail after it.
TEST(OscDecode, BadMessagesAreRefusedWithTheReason) {
  std::string damagedTag = Packet("/cuewell/play", {I(1)});
  // Swaps the int type tag for an unknown letter and keeps the length, so the message is still
  // well framed and only its type tag is bad.
  damagedTag[damagedTag.find(",i") + 1] = 'Q';  // a type liblo does not know
  std::string noTerminator = Packet("/cuewell/stop");
  // Every byte but a leading '/' becomes 'x', so the address has no terminating NUL anywhere in
  // the packet.
  std::fill(noTerminator.begin(), noTerminator.end(), 'x');
  noTerminator[0] = '/';
  const std::string play = Packet("/cuewell/play", {I(3)});
  // With the '/' prepended below, the load path is two bytes over kMaxLoadPath.
  const std::string longPath(kMaxLoadPath + 1, 'a');
  struct Case {
    std::string packet;
    std::string why;  // the start of the reason
  };
  // Play with I(3) is 24 bytes: the path padded to 16, ",i" padded to 4, and the int. Cutting 1
  // byte leaves 23, which is not a multiple of four, so the packet is refused as a whole. Cutting
  // 4 leaves 20, which is aligned but has no argument, so the message counts as damaged.
  const Case cases[] = {
      {Packet("/cuewell/play", {I(0)}), "/cuewell/play: slot 0 is out of range (1 to 16)"},
      {Packet("/cuewell/play", {I(17)}), "/cuewell/play: slot 17 is out of range"},
      {Packet("/cuewell/play", {I(-2147483648.0)}), "/cuewell/play: slot -2147483648 is out of range"},
      {Packet("/cuewell/play", {N('f', 2.5)}), "/cuewell/play: the slot is not a whole number"},
      {Packet("/cuewell/play", {N('f', 1e30)}), "/cuewell/play: the slot is not a whole number"},
      {Packet("/cuewell/play", {S("1")}), "/cuewell/play: the slot is not a whole number"},
      {Packet("/cuewell/play"), "/cuewell/play: takes one number"},
      {Packet("/cuewell/play", {I(1), I(2)}), "/cuewell/play: takes one number"},
      {Packet("/cuewell/stop", {N('f', 1)}), "/cuewell/stop: takes no arguments"},
      {Packet("/cuewell/bank", {I(5)}), "/cuewell/bank: bank 5 is out of range (1 to 4)"},
      {Packet("/cuewell/bank", {I(0)}), "/cuewell/bank: bank 0 is out of range"},
      {Packet("/cuewell/load", {I(1), S("jingle.wav")}), "/cuewell/load: the file is not an absolute path"},
      {Packet("/cuewell/load", {I(1), S("")}), "/cuewell/load: the file is not an absolute path"},
      {Packet("/cuewell/load", {I(1), S("/" + longPath)}), "/cuewell/load: the path is longer than 4096 bytes"},
      {Packet("/cuewell/load", {S("/a.wav"), I(1)}), "/cuewell/load: takes a slot and a path"},
      {Packet("/cuewell/load", {I(1)}), "/cuewell/load: takes a slot and a path"},
      {Packet("/cuewell/load", {I(17), S("/a.wav")}), "/cuewell/load: slot 17 is out of range"},
      {Packet("/cuewell/Play", {I(1)}), "/cuewell/Play: not a command of this player"},
      {Packet("/other", {I(1)}), "/other: not a command of this player"},
      {std::string("#bundle\0\0\0\0\0\0\0\0\1", 16), "an OSC bundle"},
      {"", "not an OSC packet (0 bytes)"},
      {play.substr(0, play.size() - 1), "not an OSC packet"},
      {play.substr(0, play.size() - 4), "/cuewell/play: a damaged OSC message"},
      {damagedTag, "/cuewell/play: a damaged OSC message"},
      {noTerminator, "a damaged OSC address"},
      {std::string(8, '\0'), "not an OSC message"},
  };
  for (const Case& c : cases) {
    const OscDecoded d = DecodeOscPacket(c.packet.data(), c.packet.size());
    // The expected prefix is printed on failure to identify the case.
    EXPECT_FALSE(d.ok) << c.why;
    // A reason shorter than the prefix is compared whole and fails.
    EXPECT_EQ(c.why, d.why.substr(0, c.why.size()));
  }
}

// The main thread of the tests: what the server posts runs here, when the
// test says so.
class MainQueue {
 public:
  // The poster only queues the task and wakes RunUntil, so nothing the server posts runs until a
  // test calls RunUntil.
  MainThreadPoster Poster() {
    // Captures this, so the queue must outlive every server that holds the poster.
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_posted.push_back(std::move(f));
      m_cv.notify_all();
    };
  }
  // Runs what is posted until done() holds (5 s at most).
  bool RunUntil(const std::function<bool()>& done) {
    // One deadline covers the whole run, not each task.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!done()) {
      // With nothing queued it waits for a post until the deadline; on timeout it checks done()
      // once more, so a condition the last task met still counts.
      if (m_posted.empty() && !m_cv.wait_until(lock, until, [&] { return !m_posted.empty(); })) return done();
      auto f = std::move(m_posted.front());
      m_posted.pop_front();
      // The lock is released while a task runs, so the server can post meanwhile and a task may
      // post without deadlock.
      lock.unlock();
      f();
      lock.lock();
    }
    return true;
  }
  // Lets the flood test count tasks that are posted but not yet run.
  size_t Waiting() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_posted.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_posted;
};

// The player core as the remote module sees it; its calls come on the test
// thread only.
struct Target : RemoteTarget {
  // Recorded at construction, on the thread that builds the fixture and later calls RunUntil.
  std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::string> calls;
  Status status;
  // RemoteLoad returns this; the status test sets it to see the text come back as /cuewell/error.
  std::string refuse;  // a load's answer
  bool offMain = false;
  void Note(std::string s) {
    // The flag is sticky through |=, so a single call from another thread is enough to set it.
    offMain |= std::this_thread::get_id() != mainThread;
    calls.push_back(std::move(s));
  }
  void RemotePlay(int slot) override { Note("play " + std::to_string(slot)); }
  void RemoteStop() override { Note("stop"); }
  void RemoteBank(int bank) override { Note("bank " + std::to_string(bank)); }
  std::string RemoteLoad(int slot, const std::string& path) override {
    Note("load " + std::to_string(slot) + " " + path);
    return refuse;
  }
  int statusCalls = 0;
  Status RemoteStatus() override {
    offMain |= std::this_thread::get_id() != mainThread;
    // Counts queries so the status test can wait for the next periodic one.
    ++statusCalls;
    return status;
  }
};

// A controller: a UDP socket on 127.0.0.1 that sends to the server and reads
// its replies.
struct Controller {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  explicit Controller(int port) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // self keeps port 0 from zero-initialisation, so the system picks a port; the server can then
    // reply to this address.
    bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof(self));
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Controller() { close(sock); }
  void Send(const std::string& packet) {
    sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  }
  // The next reply as "path arg arg ...", or "" after 3 s.
  std::string Next() {
    pollfd p{sock, POLLIN, 0};
    // Waits up to 3 s for a datagram; a timeout or error gives "".
    if (poll(&p, 1, 3000) <= 0) return "";
    char buf[2048];
    const ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n <= 0) return "";
    int result = 0;
    // Bytes liblo cannot parse give null and are reported as "damaged".
    lo_message m = lo_message_deserialise(buf, static_cast<size_t>(n), &result);
    if (!m) return "damaged";
    // Reads the address straight from the raw buffer.
    std::string out = lo_get_path(buf, n);
    const std::string types = lo_message_get_types(m);
    lo_arg** argv = lo_message_get_argv(m);
    for (size_t i = 0; i < types.size(); ++i) {
      int32_t v = 0;
      if (types[i] == 'i') std::memcpy(&v, argv[i], sizeof(v));  // at a 4-byte offset
      // Any argument that is not 'i' is read as a C string; the replies these tests expect carry
      // only ints and one string.
      out += " " + (types[i] == 'i' ? std::to_string(v) : std::string(reinterpret_cast<const char*>(argv[i])));
    }
    lo_message_free(m);
    return out;
  }
};

// Each test gets a freshly started server with default options; SetUp fails the test unless Start
// succeeds and reports a nonzero port for controllers to use.
class OscRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Start(OscOptions{}, why)) << why;
    ASSERT_NE(0, m_server.Port());
  }
  Target m_target;
  MainQueue m_main;
  // m_target and m_main are declared first, so they are built before the server and destroyed
  // after it.
  OscServer m_server{m_target, m_main.Poster()};
};

// Six commands in one burst must become six calls in send order, bank changes between plays, all
// on the thread running RunUntil.
TEST_F(OscRemote, FiresSlotsAcrossBanksStopsAndLoadsOnTheMainThread) {
  Controller c(m_server.Port());
  c.Send(Packet("/cuewell/bank", {I(2)}));
  c.Send(Packet("/cuewell/play", {I(5)}));
  c.Send(Packet("/cuewell/bank", {I(4)}));
  c.Send(Packet("/cuewell/play", {I(16)}));
  c.Send(Packet("/cuewell/stop"));
  c.Send(Packet("/cuewell/load", {I(3), S("/carts/news.mp3")}));
  ASSERT_TRUE(m_main.RunUntil([&] { return m_target.calls.size() == 6; }));
  EXPECT_EQ((std::vector<std::string>{"bank 2", "play 5", "bank 4", "play 16", "stop", "load 3 /carts/news.mp3"}),
            m_target.calls);
  EXPECT_FALSE(m_target.offMain);
  EXPECT_EQ(6u, m_server.Handled());
  EXPECT_EQ(0u, m_server.Ignored());
}

TEST_F(OscRemote, BadMessagesAreCountedAndNeverReachThePlayer) {
  Controller c(m_server.Port());
  // Out-of-range values, a relative path, an unknown address, non-OSC bytes and a 9000-byte
  // datagram each count as ignored.
  const std::vector<std::string> bad = {Packet("/cuewell/play", {I(0)}), Packet("/cuewell/bank", {I(9)}),
                                        Packet("/cuewell/load", {I(1), S("x.wav")}), Packet("/nope"),
                                        std::string("garbage"), std::string(9000, '/')};
  for (const auto& p : bad) c.Send(p);
  c.Send(Packet("/cuewell/play", {I(1)}));  // the one after them still works
  ASSERT_TRUE(m_main.RunUntil([&] { return !m_target.calls.empty(); }));
  // No bad command reached the target; only the valid play did.
  EXPECT_EQ(std::vector<std::string>{"play 1"}, m_target.calls);
  EXPECT_EQ(bad.size(), m_server.Ignored());
  EXPECT_EQ(1u, m_server.Handled());
}

// A flood while the main thread is busy: at most kMaxPending commands wait
// for it, one post wakes it, and the rest are counted, not queued.
TEST_F(OscRemote, AFloodWaitsInABoundedQueue) {
  Controller c(m_server.Port());
  // Three times the bound, so two thirds of the commands must be dropped.
  const size_t sent = 3 * OscServer::kMaxPending;
  // Slots cycle through 1 to 16, so every command is valid and only the bound can refuse it.
  for (size_t i = 0; i < sent; ++i) c.Send(Packet("/cuewell/play", {I(1 + static_cast<double>(i % 16))}));
  // Every datagram is seen (taken or ignored) before the main thread runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop yields without running the queue, so no command is consumed while the flood arrives;
  // it gives up after 5 s.
  while (m_server.Handled() + m_server.Ignored() < sent && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(sent, m_server.Handled() + m_server.Ignored());
  // Handled counts only accepted commands; the other 2 × kMaxPending go to Ignored.
  EXPECT_EQ(OscServer::kMaxPending, m_server.Handled());
  EXPECT_EQ(1u, m_main.Waiting());
  // Running that single posted task delivers every waiting command.
  ASSERT_TRUE(m_main.RunUntil([&] { return m_target.calls.size() == OscServer::kMaxPending; }));
  EXPECT_EQ("more than 64 commands wait (dropped)", m_server.LastIgnored());
}

TEST_F(OscRemote, TheSenderHearsTheStatus) {
  Controller c(m_server.Port());
  // The three status fields reappear in the replies: playing carries the first two, and remaining
  // carries the first and third.
  m_target.status = {5, 2, 61000};
  c.Send(Packet("/cuewell/play", {I(5)}));
  ASSERT_TRUE(m_main.RunUntil([&] { return !m_target.calls.empty(); }));
  EXPECT_EQ("/cuewell/playing 5 2", c.Next());
  // Once a second while it plays: the time left.
  const int calls = m_target.statusCalls;
  // Waits for a later RemoteStatus call, the periodic query, before reading the remaining reply.
  ASSERT_TRUE(m_main.RunUntil([&] { return m_target.statusCalls > calls; }));
  EXPECT_EQ("/cuewell/remaining 5 61000", c.Next());
  m_target.status = {0, 2, 0};
  // Called on the test thread; with the first field now 0, the reply is ended for slot 5, the one
  // last reported playing.
  m_server.StatusChanged();
  EXPECT_EQ("/cuewell/ended 5", c.Next());
  m_target.refuse = "The file cannot be read: No such file or directory";
  c.Send(Packet("/cuewell/load", {I(1), S("/gone.wav")}));
  // Two calls: the earlier play and this load.
  ASSERT_TRUE(m_main.RunUntil([&] { return m_target.calls.size() == 2; }));
  EXPECT_EQ("/cuewell/error The file cannot be read: No such file or directory", c.Next());
}

// A port another server holds and a host name instead of a numeric IP are refused, with the port
// and address in the text; after failing twice, the same server still starts on IPv6 loopback.
TEST(OscServerStart, SaysWhatCannotBeBound) {
  Target target;
  MainQueue main;
  OscServer first(target, main.Poster());
  std::string why;
  ASSERT_TRUE(first.Start(OscOptions{}, why)) << why;
  OscServer second(target, main.Poster());
  // OscOptions takes the port first, then the bind address.
  EXPECT_FALSE(second.Start(OscOptions{first.Port(), "127.0.0.1"}, why));
  EXPECT_EQ("OSC port " + std::to_string(first.Port()) + " on 127.0.0.1: Address already in use", why);
  EXPECT_FALSE(second.Start(OscOptions{0, "localhost"}, why));
  EXPECT_EQ("OSC port 0 on localhost: the bind address is not a numeric IP address", why);
  EXPECT_TRUE(second.Start(OscOptions{0, "::1"}, why)) << why;
}

}  // namespace
