/*
 * Receives OSC commands over UDP on a thread of its own, runs them on the main thread, and sends
 * status back to the addresses that commanded it. The OSC thread polls the socket and an eventfd.
 * Each decoded command is queued in pending under the mutex, and a Drain task is posted to the
 * main thread unless one already waits. Drain runs the commands against the target and reports
 * what changed. Replies travel the other way: main-thread code queues packets in outgoing and
 * writes the eventfd, and the OSC thread sends them to the recent senders. Once a second, while
 * anyone has sent a command, a Tick reports the time left.
 */
#include "remote/OscServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/OscCommand.h"

namespace cuewell::remote {

namespace {

using Clock = std::chrono::steady_clock;

// Senders that hear the status: the most recent ones.
constexpr size_t kMaxSenders = 8;
// The largest datagram taken; a longer one is ignored.
constexpr size_t kMaxDatagram = 8192;

// Compared by the first len bytes of the address, so a repeat datagram from the same address and
// port is the same sender.
struct Sender {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool operator==(const Sender& o) const { return len == o.len && std::memcmp(&addr, &o.addr, len) == 0; }
};

}  // namespace

struct OscServer::Core {
  // Main thread only: the target (null once stopped) and the last slot the
  // senders heard of.
  RemoteTarget* target = nullptr;
  int lastSlot = 0;
  MainThreadPoster post;
  std::weak_ptr<Core> self;

  int sock = -1;
  int wake = -1;  // eventfd: replies wait, or the thread is to end
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> handled{0};
  std::atomic<uint64_t> ignored{0};

  std::mutex mutex;  // guards what follows
  std::deque<RemoteCommand> pending;
  // True from posting a Drain until that Drain takes the queue. A burst of datagrams thus posts
  // one Drain, not one each.
  bool drainPosted = false;
  std::deque<std::string> outgoing;
  // Most recent first, at most kMaxSenders. Only senders of accepted commands appear here.
  std::vector<Sender> senders;
  std::string lastIgnored;

  void Wake() {
    const uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof(one));
  }

  // Main thread: queues a reply for every sender and wakes the OSC thread.
  void Reply(std::string packet) {
    // An empty packet is one OscReply could not build. With no senders nobody would hear it, so
    // nothing is queued and the thread is not woken.
    if (packet.empty()) return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (senders.empty()) return;
      outgoing.push_back(std::move(packet));
    }
    Wake();
  }

  // Main thread: tells the senders what changed; with tick, also the time
  // left of the playing cart.
  void Report(bool tick) {
    if (!target) return;
    const RemoteTarget::Status s = target->RemoteStatus();
    // Only a change of slot is reported: ended for the old slot, then playing for the new. A move
    // from 3 to 5 sends ended 3, then playing 5 with the bank; a move from 3 to 0 sends only ended
    // 3.
    if (s.playingSlot != lastSlot) {
      if (lastSlot != 0) Reply(OscReply("/cuewell/ended", lastSlot));
      if (s.playingSlot != 0) Reply(OscReply("/cuewell/playing", s.playingSlot, s.bank));
      lastSlot = s.playingSlot;
    }
    if (tick && s.playingSlot != 0) {
      // The time left is clamped to the int32 range, so a negative time is sent as 0.
      Reply(OscReply("/cuewell/remaining", s.playingSlot,
                     static_cast<int>(std::clamp<int64_t>(s.remainingMs, 0, INT32_MAX))));
    }
  }

  // Main thread: runs the commands that wait, in the order they came.
  void Drain() {
    // Swapping under the lock takes the whole queue at once and clears drainPosted. A datagram
    // that arrives while these commands run then posts a fresh Drain.
    std::deque<RemoteCommand> commands;
    {
      std::lock_guard<std::mutex> guard(mutex);
      commands.swap(pending);
      drainPosted = false;
    }
    for (const RemoteCommand& c : commands) {
      if (!target) return;
      switch (c.kind) {
        case RemoteCommand::Play: target->RemotePlay(c.number); break;
        case RemoteCommand::Stop: target->RemoteStop(); break;
        case RemoteCommand::Bank: target->RemoteBank(c.number); break;
        case RemoteCommand::Load: {
          const std::string refused = target->RemoteLoad(c.number, c.path);
          if (!refused.empty()) Reply(OscReply("/cuewell/error", refused));
          break;
        }
      }
    }
    // One report after the whole batch. Several plays in one drain therefore report only the slot
    // playing at the end.
    Report(false);
  }

  void PostToMain(void (Core::*what)()) {
    std::weak_ptr<Core> weak = self;
    post([weak, what] {
      if (auto core = weak.lock()) ((*core).*what)();
    });
  }
  void Tick() { Report(true); }

  // OSC thread: counts a message that is not taken.
  void Ignore(std::string why) {
    std::lock_guard<std::mutex> guard(mutex);
    ++ignored;
    lastIgnored = std::move(why);
  }

  // OSC thread: one datagram.
  void Receive(const char* data, size_t size, const Sender& from) {
    OscDecoded d = DecodeOscPacket(data, size);
    bool postDrain = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // The cap applies only to commands that decoded. Such a datagram then counts as ignored,
      // with this reason.
      if (d.ok && pending.size() >= OscServer::kMaxPending) {
        d.ok = false;
        d.why = "more than " + std::to_string(OscServer::kMaxPending) + " commands wait (dropped)";
      }
      if (!d.ok) {
        ++ignored;
        lastIgnored = d.why;
        return;
      }
      ++handled;
      // Moves the sender to the front: removed if present, inserted first, and the oldest dropped
      // past kMaxSenders. With nine distinct senders, the earliest one no longer hears replies.
      senders.erase(std::remove(senders.begin(), senders.end(), from), senders.end());
      senders.insert(senders.begin(), from);
      if (senders.size() > kMaxSenders) senders.pop_back();
      pending.push_back(std::move(d.command));
      postDrain = !drainPosted;
      drainPosted = true;
    }
    if (postDrain) PostToMain(&Core::Drain);
  }

  // OSC thread: sends what waits to every sender.
  void SendReplies() {
    // Packets and senders are copied under the lock and sent without it, so sendto never holds up
    // Reply on the main thread.
    std::deque<std::string> packets;
    std::vector<Sender> to;
    {
      std::lock_guard<std::mutex> guard(mutex);
      packets.swap(outgoing);
      to = senders;
    }
    for (const std::string& p : packets) {
      for (const Sender& s : to) {
        // A sender that went away is not waited for (MSG_DONTWAIT).
        (void)sendto(sock, p.data(), p.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.addr), s.len);
      }
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "cuewell-osc");
    std::vector<char> buffer(kMaxDatagram);
    auto nextTick = Clock::now() + std::chrono::seconds(1);
    while (!stopping.load()) {
      const auto now = Clock::now();
      if (now >= nextTick) {
        nextTick += std::chrono::seconds(1);
        // After a stall of more than a second, the schedule restarts from now rather than firing a
        // run of ticks to catch up.
        if (nextTick <= now) nextTick = now + std::chrono::seconds(1);
        bool anyone;
        {
          std::lock_guard<std::mutex> guard(mutex);
          anyone = !senders.empty();
        }
        if (anyone) PostToMain(&Core::Tick);
      }
      // Milliseconds to the next tick, plus one so poll does not return just before the tick is
      // due. Below, a negative value is clamped to 0.
      const int timeout =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count()) + 1;
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, std::max(timeout, 0)) < 0 && errno != EINTR) break;
      // Reading resets the eventfd's count, so the next poll blocks again.
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake, &n, sizeof(n));
      }
      if (fds[0].revents & POLLIN) {
        for (;;) {
          Sender from;
          from.len = sizeof(from.addr);
          // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the
          // buffer. That is how oversized datagrams are caught below.
          const ssize_t got = recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from.addr), &from.len);
          if (got < 0) break;
          if (static_cast<size_t>(got) > buffer.size()) {
            // Cut to the buffer (MSG_TRUNC gives its whole size): no message.
            Ignore("a datagram of " + std::to_string(got) + " bytes (longer than " + std::to_string(kMaxDatagram) + ")");
            continue;
          }
          Receive(buffer.data(), static_cast<size_t>(got), from);
        }
      }
      SendReplies();
    }
  }
};

OscServer::OscServer(RemoteTarget& target, MainThreadPoster post) : m_core(std::make_shared<Core>()) {
  m_core->target = &target;
  m_core->post = std::move(post);
  m_core->self = m_core;
}

OscServer::~OscServer() { Stop(); }

bool OscServer::Start(const OscOptions& options, std::string& why) {
  Stop();
  Core& c = *m_core;
  const std::string where = "OSC port " + std::to_string(options.port) + " on " + options.bindAddress + ": ";
  // Port 0 is accepted; the kernel then picks a port, which getsockname reads back for Port.
  if (options.port < 0 || options.port > 65535) {
    why = where + "not a port number";
    return false;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, options.bindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, options.bindAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof(*v6);
  } else {
    why = where + "the bind address is not a numeric IP address";
    return false;
  }
  c.sock = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c.sock < 0 || bind(c.sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    why = where + std::strerror(errno);
    Stop();
    return false;
  }
  getsockname(c.sock, reinterpret_cast<sockaddr*>(&addr), &len);
  c.port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  c.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake < 0) {
    why = where + std::strerror(errno);
    Stop();
    return false;
  }
  c.stopping = false;
  c.handled = 0;
  c.ignored = 0;
  c.thread = std::thread([core = m_core] { core->Run(); });
  return true;
}

// Clears the queues and senders so a restart neither runs old commands nor sends stale replies.
// lastSlot, lastIgnored and the port are kept.
void OscServer::Stop() {
  Core& c = *m_core;
  if (c.thread.joinable()) {
    c.stopping = true;
    c.Wake();
    c.thread.join();
  }
  if (c.sock >= 0) close(c.sock);
  if (c.wake >= 0) close(c.wake);
  c.sock = c.wake = -1;
  std::lock_guard<std::mutex> guard(c.mutex);
  c.pending.clear();
  c.outgoing.clear();
  c.senders.clear();
}

int OscServer::Port() const { return m_core->port; }
uint64_t OscServer::Handled() const { return m_core->handled.load(); }
uint64_t OscServer::Ignored() const { return m_core->ignored.load(); }
std::string OscServer::LastIgnored() const {
  std::lock_guard<std::mutex> guard(m_core->mutex);
  return m_core->lastIgnored;
}
void OscServer::StatusChanged() { m_core->Report(false); }
void OscServer::Refused(const std::string& text) {
  if (m_core->target && !text.empty()) m_core->Reply(OscReply("/cuewell/error", text));
}

}  // namespace cuewell::remote
