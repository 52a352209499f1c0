#pragma once
// The shared tick service: one thread of its own serves every client
// (level-meter peak hold, connector pause ticks) with 25 ms ticks. Intervals
// below 25 ms are raised to 25 ms. A client's tick runs on the tick thread; a
// client may remove itself, or any other client, from inside a tick.
//
// Quiet when idle: the thread ticks only while some client needs ticks. A
// client that gives a `busy` predicate rests while it returns false (a level
// meter whose peak has fallen); after changing what the predicate reads it
// calls WakeTickClient. With every client resting or suspended, or none, the
// thread waits without a timeout: no wake-ups.
//
// Threads: every function may be called from any thread. After
// RemoveTickClient returns on a thread other than the tick thread, the
// client's tick is not running and never runs again. `busy` runs on the
// tick thread and on the thread that adds the client; it only reads atomics
// (stored with sequential consistency before WakeTickClient).
#include <cstdint>
#include <functional>

constexpr int32_t kTickServiceInterval = 25;

struct TMMTickClientRec;
using TMMTickClient = TMMTickClientRec*;
using TMMTickProc = std::function<void()>;
using TMMTickBusy = std::function<bool()>;

// Starts the tick thread with the first client. Raises EOutOfResources
// "Not enough timers available" when the thread cannot be had.
TMMTickClient AddTickClient(int32_t intervalMs, TMMTickProc proc, TMMTickBusy busy = nullptr);
// The client has work again (its busy predicate holds): the ticks come again
// if it rested. Allocates nothing; one atomic load when it is not resting.
void WakeTickClient(TMMTickClient client);
// True while some client is awake, so the thread ticks (tests, measurements).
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
