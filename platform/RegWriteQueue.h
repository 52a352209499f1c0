#pragma once
// The settings store's write queue: writes are handed to a writer thread of
// their own, so whoever makes a change (the player's main thread) never waits
// for the store, however long another program holds it locked.
//
// A batch is one transaction: the values of one key, written all together or
// not at all. Batches wait in order of arrival until the store takes them; a
// store that is busy is tried again at once, one that refuses now and then
// (it may become writable again). A new batch for a key that still has one
// waiting is merged into that one (newer values win), so what waits is at
// most one batch per key and stays one transaction.
//
// Threads: Write, Flush, Pending and PendingBatches from any thread. The
// writer thread starts at the first Write and is the only caller of the store
// here; one mutex guards the queue and is never held across a store call.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"

namespace cuewell::platform {

class TRegWriteQueue {
 public:
  TRegWriteQueue() = default;
  // Stops the writer thread: a transaction under way ends first (at most the
  // store's own busy wait); batches still waiting are dropped. Call Flush
  // first to give them their chance.
  ~TRegWriteQueue();
  TRegWriteQueue(const TRegWriteQueue&) = delete;
  TRegWriteQueue& operator=(const TRegWriteQueue&) = delete;

  // Queues the values as one transaction into the store file `file`.
  // Returns at once.
  void Write(const std::string& file, HKEY root, const std::string& key, std::vector<RegNamedValue> values);
  // Waits until every batch queued before the call is written, or the store
  // refused one of them, or timeoutMs passed. True when none of them is left.
  bool Flush(int timeoutMs);
  // Batches not yet written, the one being written included.
  size_t Pending() const;
  // The values of the batches not yet written, in order (tests, diagnosis).
  std::vector<std::vector<RegNamedValue>> PendingBatches() const;
  // What the store said to the last attempt.
  RegWriteResult LastResult() const;

 private:
  struct Batch {
    uint64_t Serial = 0;
    std::string File;
    HKEY Root = 0;
    std::string FoldedKey;
    std::string Key;
    std::vector<RegNamedValue> Values;
    bool InFlight = false;
  };
  void Run();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;     // the writer: work, a retry now, or stop
  std::condition_variable m_changed;  // Flush: a batch was written or refused
  std::deque<Batch> m_batches;
  uint64_t m_nextSerial = 1;
  uint64_t m_attempts = 0;
  RegWriteResult m_lastResult = RegWriteResult::Written;
  bool m_retryNow = false;
  bool m_stop = false;
  std::thread m_thread;
};

// The process's queue. Writes to the store that a user's action makes go
// through it.
TRegWriteQueue& RegWriteQueue();

}  // namespace cuewell::platform
