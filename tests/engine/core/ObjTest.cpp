#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "engine/core/MMObj.h"
#include "platform/MessageQueue.h"

namespace {

struct Recorder : TMMObject {
  int changedCalls = 0;
  void Changed() override {
    ++changedCalls;
    TMMObject::Changed();
  }
};

TEST(UpdateBracket, NestedBracketFiresOnceEachAndHoldsChangesBack) {
  Recorder obj;
  std::string log;
  obj.OnChanging = [&](TMMObject* s) { EXPECT_EQ(s, &obj); log += "<"; };
  obj.OnChange = [&](TMMObject* s) { EXPECT_EQ(s, &obj); log += ">"; };
  obj.BeginUpdate();
  obj.BeginUpdate();
  obj.Changed();  // a property change inside the bracket is held back
  obj.EndUpdate();
  EXPECT_EQ(obj.UpdateCount(), 1);
  obj.EndUpdate();
  EXPECT_EQ(log, "<>");
  EXPECT_EQ(obj.changedCalls, 2);  // the override sees both calls

  obj.Changed();
  EXPECT_EQ(log, "<>>");
  // An unbalanced EndUpdate neither fires nor silences later changes.
  obj.EndUpdate();
  EXPECT_EQ(obj.UpdateCount(), 0);
  obj.Changed();
  EXPECT_EQ(log, "<>>>");
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  TMMCriticalSection cs;
  TMMLock outer(cs);
  {
    std::lock_guard inner(cs);  // same thread enters again
    bool other = true;
    std::thread([&] { other = cs.TryAcquire(); }).join();
    EXPECT_FALSE(other);
  }
}

class Worker : public TMMThreadEx {
 public:
  explicit Worker(bool suspended) : TMMThreadEx(suspended) {}
  ~Worker() override {
    Terminate();
    WaitFor();
  }
  std::function<void(Worker&)> body;
  std::atomic<bool> ran{false};
  std::thread::id seenId;
  int seenNice = 0;
  using TMMThreadEx::SetReturnValue;

 protected:
  void Execute() override {
    ran = true;
    seenId = std::this_thread::get_id();
    seenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (body) body(*this);
  }
};

TEST(ThreadBase, RunsTheBodyUntilTerminatedAndReturnsItsValue) {
  Worker w(true);
  w.body = [](Worker& self) {
    while (!self.Terminated()) std::this_thread::yield();
    self.SetReturnValue(42);
  };
  EXPECT_TRUE(w.Suspended());
  EXPECT_FALSE(w.ran);
  w.Resume();
  w.Terminate();
  EXPECT_EQ(w.WaitFor(), 42);
  EXPECT_TRUE(w.Finished());
  EXPECT_EQ(w.seenId, w.ThreadId());
  EXPECT_EQ(w.FatalException(), nullptr);
}

TEST(ThreadBase, NeverStartedThreadEndsWithoutItsBody) {
  auto w = std::make_unique<Worker>(true);
  w.reset();
  Worker running(false);  // created running: starts after construction
  running.AfterConstruction();
  running.WaitFor();
  EXPECT_TRUE(running.ran);
}

TEST(ThreadBase, KeepsTheErrorThatEndedTheBody) {
  Worker w(true);
  w.body = [](Worker&) { throw std::runtime_error("body failed"); };
  w.Resume();
  w.WaitFor();
  ASSERT_NE(w.FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(w.FatalException()), std::runtime_error);
}

TEST(ThreadBase, PriorityMapsAndIsAppliedToTheThread) {
  const std::pair<TThreadPriority, int> table[] = {{tpIdle, -15},  {tpLowest, -2}, {tpLower, -1},
                                                   {tpNormal, 0},  {tpHigher, 1},  {tpHighest, 2},
                                                   {tpTimeCritical, 15}};
  for (auto [p, level] : table) EXPECT_EQ(PlatformThreadPriority(p), level);
  // Lowering is always permitted, so both paths can be checked unprivileged:
  // set before the start (the thread applies it to itself) ...
  // (The creator does not wait for the new thread to run: it may not have
  // published its kernel id yet, and the caller's own nice value stays.)
  const id_t caller = static_cast<id_t>(syscall(SYS_gettid));
  const int callerNice = getpriority(PRIO_PROCESS, caller);
  Worker before(true);
  before.SetPriority(tpLowest);
  EXPECT_EQ(before.Priority(), tpLowest);
  EXPECT_EQ(getpriority(PRIO_PROCESS, caller), callerNice);
  before.Resume();
  before.WaitFor();
  EXPECT_EQ(before.seenNice, 10);

  // ... and changed from outside while the body runs.
  Worker running(true);
  int niceAtEnd = 0;
  running.body = [&](Worker& self) {
    while (!self.Terminated()) std::this_thread::yield();
    niceAtEnd = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  };
  running.Resume();
  running.SetPriority(tpLower);
  running.Terminate();
  running.WaitFor();
  EXPECT_EQ(niceAtEnd, 5);
}

TEST(ThreadBase, SynchronizeRunsOnTheMainThreadAlsoWhileItWaits) {
  cuewell::platform::SetMainThread();
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  bool rethrown = false;
  Worker w(true);
  w.body = [&](Worker& self) {
    self.Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      self.Synchronize([] { throw std::runtime_error("in main"); });
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
  };
  w.Resume();
  // The main thread blocks in WaitFor without a message loop; the thread's
  // Synchronize calls must still get through.
  w.WaitFor();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(rethrown);
  cuewell::platform::ProcessMessages();  // the stale posted requests do nothing
}

TEST(ThreadBase, SynchronizeIsServedByTheMessageLoop) {
  cuewell::platform::SetMainThread();
  std::atomic<int> calls{0};
  Worker w(true);
  w.body = [&](Worker& self) {
    for (int i = 0; i < 3; ++i) self.Synchronize([&] { ++calls; });
  };
  w.Resume();
  while (!w.Finished()) cuewell::platform::WaitAndProcessMessages(5);
  EXPECT_EQ(calls, 3);
}

TEST(ThreadBase, FreeOnTerminateDeletesItself) {
  static std::atomic<bool> destroyed{false};
  struct SelfFreeing : TMMThreadEx {
    SelfFreeing() : TMMThreadEx(true) {}
    ~SelfFreeing() override { destroyed = true; }
    void Execute() override {}
  };
  auto* t = new SelfFreeing;
  t->SetFreeOnTerminate(true);
  t->Resume();
  while (!destroyed) std::this_thread::yield();

  // Asked only after the body has ended: freed at once, not leaked.
  destroyed = false;
  t = new SelfFreeing;
  t->Resume();
  while (!t->Finished()) std::this_thread::yield();
  t->SetFreeOnTerminate(true);
  EXPECT_TRUE(destroyed);
}

}  // namespace
