#include "platform/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cp = cuewell::platform;

namespace {

struct Received {
  const void* target;
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
};

// Records every message it receives; an optional action runs afterwards.
class Recorder : public cp::MessageTarget {
 public:
  explicit Recorder(std::vector<Received>* log) : m_log(log) {}
  std::function<void(uint32_t, uintptr_t, intptr_t)> action;
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    m_log->push_back({this, msg, wParam, lParam});
    if (action) action(msg, wParam, lParam);
  }

 private:
  std::vector<Received>* m_log;
};

// Handles messages until pred holds; gives up after a generous bound so a
// broken queue fails instead of hanging.
template <class Pred>
bool PumpUntil(Pred pred) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    cp::WaitAndProcessMessages(50);
  }
  return true;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (cp::ProcessMessages()) {
    }
    cp::SetIdleHook(nullptr);
    cp::SetExceptionHook(nullptr);
    cp::SetWakeHook(nullptr);
    cp::SetTerminating(false);
  }
  std::vector<Received> m_log;
};

TEST_F(MessageQueueTest, MainThreadIsTheInitialThreadUnlessSet) {
  EXPECT_TRUE(cp::IsMainThread());
  bool workerIsMain = true;
  std::thread([&] { workerIsMain = cp::IsMainThread(); }).join();
  EXPECT_FALSE(workerIsMain);
}

TEST_F(MessageQueueTest, KeepsPostingOrderPerThreadAndAcrossTargets) {
  Recorder a(&m_log), b(&m_log);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;  // more than the ring's first size
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Alternate targets so that order across targets is checked too.
        cp::PostMessage(i % 2 ? &a : &b, 7, static_cast<uintptr_t>(i), t);
      }
    });
  }
  // Handle while the posters are still busy, as the program does.
  ASSERT_TRUE(PumpUntil([&] { return m_log.size() == kThreads * kPerThread; }));
  for (auto& p : posters) p.join();
  EXPECT_FALSE(cp::ProcessMessages());

  std::vector<uintptr_t> next(kThreads, 0);
  for (const Received& r : m_log) {
    ASSERT_EQ(r.msg, 7u);
    ASSERT_GE(r.lParam, 0);
    ASSERT_LT(r.lParam, kThreads);
    ASSERT_EQ(r.wParam, next[r.lParam]) << "thread " << r.lParam;
    EXPECT_EQ(r.target, r.wParam % 2 ? static_cast<const void*>(&a) : static_cast<const void*>(&b));
    ++next[r.lParam];
  }
}

TEST_F(MessageQueueTest, MainThreadCallsQueueBehindEarlierMessages) {
  Recorder a(&m_log);
  std::atomic<bool> done{false};
  size_t seenByCall = 0;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) cp::PostMessage(&a, 1, i);
    cp::RunOnMainThread([&] { seenByCall = m_log.size(); });
    cp::PostMessage(&a, 2);
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done && m_log.size() == 101; }));
  worker.join();
  EXPECT_EQ(seenByCall, 100u);
  EXPECT_EQ(m_log.back().msg, 2u);
}

TEST_F(MessageQueueTest, RemovesPendingMessagesOfOneKindOnly) {
  Recorder a(&m_log), b(&m_log);
  cp::PostMessage(&a, 1, 10);
  cp::PostMessage(&a, 2, 11);
  cp::PostMessage(&b, 1, 12);
  cp::PostMessage(&a, 1, 13);
  cp::PostMessage(&a, 3, 14);
  EXPECT_EQ(cp::RemoveMessages(&a, 1), 2);
  EXPECT_EQ(cp::RemoveMessages(&a, 1), 0);
  EXPECT_TRUE(cp::ProcessMessages());
  ASSERT_EQ(m_log.size(), 3u);
  EXPECT_EQ(m_log[0].wParam, 11u);
  EXPECT_EQ(m_log[1].wParam, 12u);  // the other target keeps its message of that kind
  EXPECT_EQ(m_log[1].target, &b);
  EXPECT_EQ(m_log[2].wParam, 14u);

  m_log.clear();
  cp::PostMessage(&a, 1);
  cp::PostMessage(&b, 2);
  cp::PostMessage(&a, 3);
  EXPECT_EQ(cp::RemoveMessages(&a, 0), 2);  // 0: every message of the target
  cp::ProcessMessages();
  ASSERT_EQ(m_log.size(), 1u);
  EXPECT_EQ(m_log[0].target, &b);
}

TEST_F(MessageQueueTest, HandlerCanProcessWaitingMessages) {
  Recorder a(&m_log);
  std::vector<std::string> order;
  a.action = [&](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == 1) {
      order.push_back("1 begin");
      EXPECT_TRUE(cp::ProcessMessages());
      cp::PostMessage(&a, 9);  // posted during the outer pass: not handled by it
      order.push_back("1 end");
    } else {
      order.push_back(std::to_string(msg));
    }
  };
  cp::PostMessage(&a, 1);
  cp::PostMessage(&a, 2);
  cp::PostMessage(&a, 3);
  EXPECT_TRUE(cp::ProcessMessages());
  EXPECT_EQ(order, (std::vector<std::string>{"1 begin", "2", "3", "1 end"}));
  // The message posted inside waits for the next pass.
  EXPECT_TRUE(cp::HasPendingMessages());
  EXPECT_TRUE(cp::ProcessMessages());
  EXPECT_EQ(order.back(), "9");
}

TEST_F(MessageQueueTest, HandlerThatPostsAgainDoesNotKeepOnePassBusy) {
  Recorder a(&m_log);
  a.action = [&](uint32_t, uintptr_t, intptr_t) { cp::PostMessage(&a, 1); };
  cp::PostMessage(&a, 1);
  EXPECT_TRUE(cp::ProcessMessages());
  EXPECT_EQ(m_log.size(), 1u);
  EXPECT_TRUE(cp::ProcessMessages());
  EXPECT_EQ(m_log.size(), 2u);
  a.action = nullptr;
}

TEST_F(MessageQueueTest, TargetDestroyedByEarlierHandlerGetsNothing) {
  // Heap targets, so that a delivery after destruction shows under ASan too.
  auto killer = std::make_unique<Recorder>(&m_log);
  auto victim = std::make_unique<Recorder>(&m_log);
  const void* victimAddress = victim.get();
  killer->action = [&](uint32_t, uintptr_t, intptr_t) { victim.reset(); };
  cp::PostMessage(victim.get(), 1);
  cp::PostMessage(killer.get(), 2);
  cp::PostMessage(victim.get(), 3);
  cp::PostMessage(victim.get(), 4);
  cp::ProcessMessages();
  ASSERT_EQ(m_log.size(), 2u);
  EXPECT_EQ(m_log[0].target, victimAddress);
  EXPECT_EQ(m_log[0].msg, 1u);
  EXPECT_EQ(m_log[1].msg, 2u);
  EXPECT_FALSE(cp::HasPendingMessages());
}

TEST_F(MessageQueueTest, PostingToAMissingOrDestroyedTargetIsRefused) {
  EXPECT_FALSE(cp::PostMessage(nullptr, 1));
  auto gone = std::make_unique<Recorder>(&m_log);
  cp::MessageTarget* stale = gone.get();
  cp::PostMessage(stale, 1);
  gone.reset();
  EXPECT_FALSE(cp::HasPendingMessages());
  EXPECT_FALSE(cp::PostMessage(stale, 2));
  EXPECT_FALSE(cp::ProcessMessages());
  EXPECT_TRUE(m_log.empty());
}

TEST_F(MessageQueueTest, RunOnMainThreadServedWhileMainWaitsAndRethrows) {
  std::atomic<bool> workerDone{false};
  bool ranOnMain = false;
  std::string caught;
  std::thread worker([&] {
    cp::RunOnMainThread([&] { ranOnMain = cp::IsMainThread(); });
    try {
      cp::RunOnMainThread([] { throw std::runtime_error("boom on main"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // Through the queue, so that the waiting main thread wakes to see it.
    cp::RunOnMainThread([&] { workerDone = true; });
  });
  // Waiting without a limit: each call wakes the main thread.
  while (!workerDone) cp::WaitAndProcessMessages(-1);
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(caught, "boom on main");
}

TEST_F(MessageQueueTest, RunOnMainThreadServedFromInsideAHandler) {
  // The main thread is inside a handler, waiting in a nested loop for the
  // worker's result, which itself needs the main thread.
  Recorder a(&m_log);
  std::atomic<int> stage{0};
  std::thread worker;
  a.action = [&](uint32_t, uintptr_t, intptr_t) {
    worker = std::thread([&] {
      cp::RunOnMainThread([&] { stage = 1; });
      cp::RunOnMainThread([&] { stage = 2; });
    });
    while (stage != 2) cp::WaitAndProcessMessages(-1);
  };
  cp::PostMessage(&a, 1);
  cp::ProcessMessages();
  worker.join();
  EXPECT_EQ(stage, 2);
}

TEST_F(MessageQueueTest, ManyWorkersRunOnMainThreadAtOnce) {
  int onMainOnly = 0;  // touched only on the main thread
  std::atomic<int> workersDone{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        cp::RunOnMainThread([&] {
          ASSERT_TRUE(cp::IsMainThread());
          ++onMainOnly;
        });
      }
      // Counted on the main thread, so that it wakes to see the count.
      cp::RunOnMainThread([&] { ++workersDone; });
    });
  }
  ASSERT_TRUE(PumpUntil([&] { return workersDone == 4; }));
  for (auto& w : workers) w.join();
  EXPECT_EQ(onMainOnly, 800);
}

TEST_F(MessageQueueTest, RunOnMainThreadOnMainRunsDirectly) {
  int calls = 0;
  cp::RunOnMainThread([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(cp::RunOnMainThread([] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_FALSE(cp::HasPendingMessages());
}

TEST_F(MessageQueueTest, HandlerErrorsGoToTheExceptionHookAndTheQueueGoesOn) {
  std::vector<std::string> errors;
  cp::SetExceptionHook([&](std::exception_ptr e) {
    EXPECT_TRUE(cp::IsMainThread());
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  Recorder a(&m_log);
  a.action = [](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == 1) throw std::runtime_error("handler failed");
  };
  cp::PostMessage(&a, 1);
  cp::PostMessage(&a, 2);
  std::thread([] { cp::HandleException(std::make_exception_ptr(std::runtime_error("from worker"))); }).join();
  cp::ProcessMessages();
  EXPECT_EQ(m_log.size(), 2u);
  EXPECT_EQ(errors, (std::vector<std::string>{"handler failed", "from worker"}));
}

TEST_F(MessageQueueTest, WithoutHookErrorsArePrintedToStderr) {
  Recorder a(&m_log);
  a.action = [](uint32_t, uintptr_t, intptr_t) { throw std::runtime_error("Invalid WaveFormat"); };
  cp::PostMessage(&a, 1);
  ::testing::internal::CaptureStderr();
  cp::ProcessMessages();
  cp::SetExceptionHook([](std::exception_ptr) { throw std::runtime_error("hook broke"); });
  cp::PostMessage(&a, 2);
  cp::ProcessMessages();  // a failing hook must not escape the loop
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Invalid WaveFormat\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("hook broke"), std::string::npos) << printed;
}

TEST_F(MessageQueueTest, RunLoopRunsIdleHookAndEndsOnQuitFromAnyThread) {
  Recorder a(&m_log);
  int idles = 0;
  std::thread worker;
  cp::SetIdleHook([&] {
    ++idles;
    if (idles == 1) {
      cp::PostMessage(&a, 1);
    } else if (idles == 2) {
      worker = std::thread([] { cp::QuitLoop(); });
    }
  });
  cp::RunLoop();
  worker.join();
  EXPECT_GE(idles, 2);
  ASSERT_EQ(m_log.size(), 1u);

  // A quit asked for before the loop runs ends the next loop at once.
  cp::QuitLoop();
  cp::SetIdleHook(nullptr);
  cp::RunLoop();
}

// One message at a time, oldest first; with none waiting the idle hook runs
// instead, and nothing waits.
TEST_F(MessageQueueTest, HandleOneMessageTakesOneOrRunsIdle) {
  Recorder a(&m_log);
  int idles = 0;
  EXPECT_FALSE(cp::HasIdleHook());
  EXPECT_FALSE(cp::HandleOneMessage());
  cp::SetIdleHook([&] { ++idles; });
  EXPECT_TRUE(cp::HasIdleHook());
  cp::PostMessage(&a, 1);
  cp::PostMessage(&a, 2);
  EXPECT_TRUE(cp::HandleOneMessage());
  ASSERT_EQ(m_log.size(), 1u);
  EXPECT_EQ(m_log[0].msg, 1u);
  EXPECT_TRUE(cp::HandleOneMessage());
  EXPECT_EQ(m_log.back().msg, 2u);
  EXPECT_EQ(idles, 0);
  EXPECT_FALSE(cp::HandleOneMessage());  // returns at once: nothing will come
  EXPECT_EQ(idles, 1);
  bool offMain = true;
  std::thread([&] { offMain = cp::HandleOneMessage(); }).join();
  EXPECT_FALSE(offMain);
  cp::SetIdleHook(nullptr);
  EXPECT_FALSE(cp::HasIdleHook());
}

TEST_F(MessageQueueTest, WakeHookRunsOncePerBatchOnThePostingThread) {
  Recorder a(&m_log);
  std::atomic<int> wakes{0};
  std::atomic<bool> wokeOnMain{false};
  cp::SetWakeHook([&] {
    ++wakes;
    if (cp::IsMainThread()) wokeOnMain = true;
  });
  std::thread([&] {
    cp::PostMessage(&a, 1);
    cp::PostMessage(&a, 2);
  }).join();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(wokeOnMain);
  cp::ProcessMessages();
  std::thread([&] { cp::PostMessage(&a, 3); }).join();
  EXPECT_EQ(wakes, 2);

  // A hook set while messages wait is told about them at once.
  cp::SetWakeHook(nullptr);
  cp::ProcessMessages();
  cp::PostMessage(&a, 4);
  int lateWakes = 0;
  cp::SetWakeHook([&] { ++lateWakes; });
  EXPECT_EQ(lateWakes, 1);
}

TEST_F(MessageQueueTest, OnlyTheMainThreadHandlesMessages) {
  Recorder a(&m_log);
  EXPECT_FALSE(cp::WaitAndProcessMessages(10));  // nothing came
  cp::PostMessage(&a, 1);
  bool handledOnWorker = true;
  std::thread([&] {
    handledOnWorker = cp::ProcessMessages() || cp::WaitAndProcessMessages(5);
  }).join();
  EXPECT_FALSE(handledOnWorker);
  EXPECT_TRUE(m_log.empty());
  EXPECT_TRUE(cp::WaitAndProcessMessages(0));
  EXPECT_EQ(m_log.size(), 1u);
}

TEST_F(MessageQueueTest, TerminatingEndsWaits) {
  std::thread worker([] { cp::SetTerminating(true); });
  // Without a limit this returns only because the application terminates.
  while (!cp::Terminating()) cp::WaitAndProcessMessages(-1);
  worker.join();
  EXPECT_FALSE(cp::WaitAndProcessMessages(-1));
}

}  // namespace
