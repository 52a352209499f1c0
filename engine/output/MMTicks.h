#pragma once
// The shared tick service: one 25 ms platform timer on one timer thread
// serves every client (level-meter peak hold, connector pause ticks).
// Intervals below 25 ms are raised to 25 ms. A client's tick runs on the
// timer thread; a client may remove itself, or any other client, from
// inside a tick.
//
// Quiet when idle: the timer fires only while some client needs ticks. A
// client that gives a `busy` predicate rests while it returns false (a level
// meter whose peak has fallen); after changing what the predicate reads it
// calls WakeTickClient. With every client resting or suspended the timer is
// paused (its thread waits without a timeout); with none it is gone.
//
// Threads: every function may be called from any thread. After
// RemoveTickClient returns on a thread other than the timer thread, the
// client's tick is not running and never runs again. `busy` runs on the
// timer thread and on the thread that adds the client; it only reads
// atomics (stored with sequential consistency before WakeTickClient).
#include <cstdint>
#include <functional>

constexpr int32_t kTickServiceInterval = 25;

struct TMMTickClientRec;
using TMMTickClient = TMMTickClientRec*;
using TMMTickProc = std::function<void()>;
using TMMTickBusy = std::function<bool()>;

// Starts the service's timer with the first client. Raises EOutOfResources
// "Not enough timers available" when the timer cannot be had.
TMMTickClient AddTickClient(int32_t intervalMs, TMMTickProc proc, TMMTickBusy busy = nullptr);
// The client has work again (its busy predicate holds): the timer fires
// again if it was paused. Allocates nothing; one atomic load when the client
// is not resting.
void WakeTickClient(TMMTickClient client);
// True while the service's timer fires (not paused; tests, measurements).
bool TickServiceRunning();
// Clears the caller's handle; nothing for none.
void RemoveTickClient(TMMTickClient& client);
// Counted: a client suspended twice ticks again after the second resume.
void SuspendTickClient(TMMTickClient client);
void ResumeTickClient(TMMTickClient client);
// The interval in force (25 ms at least), or 0 for none.
int32_t TickClientInterval(TMMTickClient client);
// True once a RemoveTickClient of this client has begun and, when it has to
// wait for the client's running tick, is waiting for it. Only for a client
// whose record is still alive (its tick is running).
bool TickClientRemovalPending(TMMTickClient client);
