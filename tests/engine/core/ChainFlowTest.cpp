// The control walks of sound components, the two buffer flows and the device
// thread list with its main-thread marshalling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/ChainDoubles.h"
#include "platform/MessageQueue.h"

using namespace chaintest;

namespace {

// top -> p2 -> dev1 -> p3 -> dev2 -> p4: two devices, the second fed by the first.
struct TwoDeviceChain {
  Log log;
  Stage top{"top", &log}, p2{"p2", &log}, p3{"p3", &log}, p4{"p4", &log};
  Device dev1{"dev1", &log}, dev2{"dev2", &log};
  TwoDeviceChain() {
    Chain({&top, &p2, &dev1, &p3, &dev2, &p4});
    log.clear();
  }
};

using Op = void (TMMDSPComponent::*)();

struct PropagationCase {
  const char* name;
  Op op;
  const char* logged;
};

}  // namespace

TEST(ChainPropagation, OpenReachesTheSegmentAndTheNextDeviceWithTheDeviceBufferSize) {
  TwoDeviceChain c;
  c.dev1.SetBufferSize(4096);
  c.dev1.ChainOpen();
  // dev1 opens from the top of the chain down to dev2 inclusive; dev2, fed
  // by dev1, opens its own segment (itself and below).
  EXPECT_EQ(c.log, (Log{"dev1.Open", "top.Open", "p2.Open", "p3.Open", "dev2.Open", "p4.Open"}));
  EXPECT_FALSE(c.dev1.SoundUpstream());
  EXPECT_TRUE(c.dev2.SoundUpstream());
  for (TMMDSPComponent* x : {static_cast<TMMDSPComponent*>(&c.top), static_cast<TMMDSPComponent*>(&c.p2),
                             static_cast<TMMDSPComponent*>(&c.dev1), static_cast<TMMDSPComponent*>(&c.p3),
                             static_cast<TMMDSPComponent*>(&c.dev2), static_cast<TMMDSPComponent*>(&c.p4)}) {
    EXPECT_TRUE(x->Opened()) << x->Name();
    EXPECT_EQ(x->BufferSize(), 4096) << x->Name();
  }

  // Opening the second device alone stays inside its own segment.
  TwoDeviceChain d;
  d.dev2.ChainOpen();
  EXPECT_EQ(d.log, (Log{"dev2.Open", "p4.Open"}));
  EXPECT_TRUE(d.dev2.SoundUpstream());
  EXPECT_FALSE(d.top.Opened());
}

TEST(ChainPropagation, FormAReachesPlainComponentsAndTheNextDeviceInChainOrder) {
  const PropagationCase cases[] = {
      {"Start", &TMMDSPComponent::ChainStart, "Start"},
      {"Pause", &TMMDSPComponent::ChainPause, "Pause"},
      {"Restart", &TMMDSPComponent::ChainRestart, "Restart"},
      {"Reset", &TMMDSPComponent::ChainReset, "Reset"},
      {"Looped", &TMMDSPComponent::ChainLooped, "Looped"},
  };
  for (const PropagationCase& k : cases) {
    TwoDeviceChain c;
    c.dev1.ChainOpen();
    c.log.clear();
    (c.dev1.*k.op)();
    const std::string x = k.logged;
    EXPECT_EQ(c.log, (Log{"dev1." + x, "top." + x, "p2." + x, "p3." + x, "dev2." + x, "p4." + x})) << k.name;
  }
  // The device's own state follows its base operation.
  TwoDeviceChain c;
  c.dev1.ChainOpen();
  c.dev1.ChainStart();
  c.dev1.ChainPause();
  EXPECT_TRUE(c.dev1.Started());
  EXPECT_TRUE(c.dev1.Paused());
  EXPECT_TRUE(c.p3.Paused());
}

TEST(ChainPropagation, FormBClosesTheNextDeviceFirstThenTheOwnSegment) {
  const PropagationCase cases[] = {
      {"Stop", &TMMDSPComponent::ChainStop, "Stop"},
      {"Close", &TMMDSPComponent::ChainClose, "Close"},
  };
  for (const PropagationCase& k : cases) {
    TwoDeviceChain c;
    c.dev1.ChainOpen();
    c.dev1.ChainStart();
    c.log.clear();
    (c.dev1.*k.op)();
    const std::string x = k.logged;
    // dev2 gets it once (and carries it to its own segment); the segment
    // walk of dev1 ends at dev2 without giving it a second time.
    EXPECT_EQ(c.log, (Log{"dev1." + x, "dev2." + x, "p4." + x, "top." + x, "p2." + x, "p3." + x})) << k.name;
  }
  TwoDeviceChain c;
  c.dev1.ChainOpen();
  c.dev1.ChainStart();
  c.dev1.ChainStop();
  for (TMMDSPComponent* x : {static_cast<TMMDSPComponent*>(&c.top), static_cast<TMMDSPComponent*>(&c.dev1),
                             static_cast<TMMDSPComponent*>(&c.dev2), static_cast<TMMDSPComponent*>(&c.p4)}) {
    EXPECT_FALSE(x->Started()) << x->Name();
    EXPECT_TRUE(x->Opened()) << x->Name();
  }
}

TEST(ChainFlow, FillWithoutASourceReturnsNothingAndNoMore) {
  Stage a("a", nullptr), b("b", nullptr);
  Chain({&a, &b});
  std::vector<char> data(256, 1);
  WAVEHDR hdr{};
  hdr.lpData = data.data();
  hdr.dwBufferLength = static_cast<uint32_t>(data.size());
  bool more = false;
  b.BufferLoad(&hdr, more);
  EXPECT_EQ(hdr.dwBytesRecorded, 0u);
  EXPECT_FALSE(more);
}

TEST(ChainFlow, EachStageHearsOfTheFillBeforeItsInputIsAskedAndProcessesAfter) {
  Log log;
  Source src("src", &log);
  Stage a("a", &log), b("b", &log);
  Chain({&src, &a, &b});
  std::vector<TMMDSPComponent*> senders;
  for (TMMDSPComponent* x : {static_cast<TMMDSPComponent*>(&src), static_cast<TMMDSPComponent*>(&a),
                             static_cast<TMMDSPComponent*>(&b)})
    x->OnBufferLoad = [&log, &senders](TMMDSPComponent* sender, PWaveHdr, bool&) {
      senders.push_back(sender);
      log.push_back(sender->Name() + ".OnBufferLoad");
    };
  log.clear();

  std::vector<char> data(64, 0);
  WAVEHDR hdr{};
  hdr.lpData = data.data();
  hdr.dwBufferLength = 64;
  bool more = false;
  b.BufferLoad(&hdr, more);
  EXPECT_EQ(log, (Log{"b.OnBufferLoad", "a.OnBufferLoad", "src.OnBufferLoad", "src.filled", "a.processed",
                      "b.processed"}));
  EXPECT_EQ(senders, (std::vector<TMMDSPComponent*>{&b, &a, &src}));
  EXPECT_EQ(hdr.dwBytesRecorded, 64u);
  EXPECT_TRUE(more);
  EXPECT_EQ(data[63], 0x5A);
}

TEST(ChainFlow, PlayedBuffersTravelDownFromTheDevice) {
  Log log;
  Stage in("in", &log), c1("c1", &log), c2("c2", &log);
  Device dev("dev", &log);
  Chain({&in, &dev, &c1, &c2});
  for (TMMDSPComponent* x : {static_cast<TMMDSPComponent*>(&in), static_cast<TMMDSPComponent*>(&dev),
                             static_cast<TMMDSPComponent*>(&c1), static_cast<TMMDSPComponent*>(&c2)})
    x->OnBufferReady = [&log](TMMDSPComponent* sender, PWaveHdr hdr) {
      log.push_back(sender->Name() + ".ready:" + std::to_string(hdr->dwBytesRecorded));
    };
  log.clear();
  WAVEHDR hdr{};
  hdr.dwBytesRecorded = 7;
  dev.Played(&hdr);
  EXPECT_EQ(log, (Log{"dev.ready:7", "c1.ready:7", "c2.ready:7"}));
}

namespace {

// A device thread whose body runs one piece of work.
class WorkThread : public TMMDSPThread {
 public:
  WorkThread(TMMDSPComponent* owner, std::function<void()> work) : TMMDSPThread(owner), m_work(std::move(work)) {}
  ~WorkThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    if (m_work) m_work();
  }

 private:
  std::function<void()> m_work;
};

}  // namespace

TEST(ChainThreads, ListHoldsLiveDeviceThreadsInOrder) {
  cuewell::platform::SetMainThread();
  Stage owner("owner", nullptr);
  EXPECT_EQ(DSPThreadList(), nullptr);
  {
    WorkThread first(&owner, nullptr);
    auto second = std::make_unique<WorkThread>(&owner, nullptr);
    ASSERT_NE(DSPThreadList(), nullptr);
    EXPECT_EQ(*DSPThreadList(), (std::vector<TMMDSPThread*>{&first, second.get()}));
    EXPECT_EQ(first.Owner(), &owner);
    EXPECT_TRUE(first.Suspended());
    second.reset();
    EXPECT_EQ(*DSPThreadList(), (std::vector<TMMDSPThread*>{&first}));
  }
  EXPECT_EQ(DSPThreadList(), nullptr);
}

TEST(ChainThreads, SyncToMainThreadRunsOnMainOnlyForARegisteredDeviceThread) {
  cuewell::platform::SetMainThread();
  const std::thread::id mainId = std::this_thread::get_id();
  Stage owner("owner", nullptr);

  // From the body of a device thread: on the main thread, which serves the
  // call while it waits for the thread.
  std::thread::id ranOn;
  TMMDSPComponent* received = nullptr;
  const std::function<void(TMMDSPComponent*)> onOpen = [&](TMMDSPComponent* sender) {
    ranOn = std::this_thread::get_id();
    received = sender;
  };
  const std::function<void(TMMDSPComponent*)> unset;
  WorkThread worker(&owner, [&] {
    SyncToMainThread(unset, &owner);
    SyncToMainThread(onOpen, &owner);
  });
  worker.Resume();
  worker.WaitFor();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_EQ(received, &owner);

  // From a thread that is not a registered device thread: directly there,
  // although the list exists.
  WorkThread idle(&owner, nullptr);
  ASSERT_NE(DSPThreadList(), nullptr);
  std::thread::id plainId, plainRanOn;
  std::thread plain([&] {
    plainId = std::this_thread::get_id();
    SyncToMainThread([&] { plainRanOn = std::this_thread::get_id(); });
  });
  plain.join();
  EXPECT_EQ(plainRanOn, plainId);

  // On the main thread: directly.
  std::thread::id mainRanOn;
  SyncToMainThread([&] { mainRanOn = std::this_thread::get_id(); });
  EXPECT_EQ(mainRanOn, mainId);
}
