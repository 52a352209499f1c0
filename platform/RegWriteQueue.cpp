#include "platform/RegWriteQueue.h"

#include <chrono>

namespace cuewell::platform {

namespace {

// A store that refused a batch (read-only, another program's file) is asked
// again after this long: it may have been put right meanwhile.
constexpr auto kRefusedRetry = std::chrono::seconds(2);
// A busy store has held the writer through its own busy wait already; a
// short pause keeps a store that reports busy at once from spinning it.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

}  // namespace

TRegWriteQueue::~TRegWriteQueue() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void TRegWriteQueue::Write(const std::string& file, HKEY root, const std::string& key,
                           std::vector<RegNamedValue> values) {
  if (values.empty()) return;
  const std::string folded = RegFoldCase(RegNormalizePath(key));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    // Only the newest batch of the key may take the values in: merging into
    // an older one would let a batch between them overwrite newer values.
    for (auto it = m_batches.rbegin(); it != m_batches.rend(); ++it) {
      Batch& b = *it;
      if (b.File != file || b.Root != root || b.FoldedKey != folded) continue;
      if (b.InFlight) break;
      for (RegNamedValue& v : values) {
        const std::string name = RegFoldCase(v.Name);
        bool replaced = false;
        for (RegNamedValue& old : b.Values) {
          if (RegFoldCase(old.Name) != name) continue;
          old.Value = std::move(v.Value);
          replaced = true;
          break;
        }
        if (!replaced) b.Values.push_back(std::move(v));
      }
      return;
    }
    m_batches.push_back(Batch{m_nextSerial++, file, root, folded, key, std::move(values), false});
  }
  m_wake.notify_all();
}

bool TRegWriteQueue::Flush(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t last = m_nextSerial - 1;
  const uint64_t attemptsBefore = m_attempts;
  auto waiting = [&] {
    for (const Batch& b : m_batches)
      if (b.Serial <= last) return true;
    return false;
  };
  // A batch the store refused is not worth waiting for once it has been
  // tried again.
  m_retryNow = true;
  m_wake.notify_all();
  m_changed.wait_until(lock, until, [&] {
    return !waiting() || (m_attempts > attemptsBefore && m_lastResult == RegWriteResult::Refused);
  });
  return !waiting();
}

size_t TRegWriteQueue::Pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_batches.size();
}

std::vector<std::vector<RegNamedValue>> TRegWriteQueue::PendingBatches() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::vector<RegNamedValue>> out;
  for (const Batch& b : m_batches) out.push_back(b.Values);
  return out;
}

RegWriteResult TRegWriteQueue::LastResult() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastResult;
}

// Writer thread.
void TRegWriteQueue::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto retryAt = std::chrono::steady_clock::time_point::min();
  while (!m_stop) {
    if (m_batches.empty()) {
      m_wake.wait(lock, [&] { return m_stop || !m_batches.empty(); });
      continue;
    }
    if (!m_retryNow && std::chrono::steady_clock::now() < retryAt) {
      m_wake.wait_until(lock, retryAt, [&] { return m_stop || m_retryNow; });
      continue;
    }
    m_retryNow = false;
    Batch& head = m_batches.front();
    head.InFlight = true;
    const std::string file = head.File;
    const HKEY root = head.Root;
    const std::string key = head.Key;
    const std::vector<RegNamedValue> values = head.Values;
    lock.unlock();
    const RegWriteResult result = RegWriteValues(file, root, key, values);
    lock.lock();
    ++m_attempts;
    m_lastResult = result;
    if (result == RegWriteResult::Written) {
      m_batches.pop_front();
      retryAt = std::chrono::steady_clock::time_point::min();
    } else {
      // Kept until the store takes it.
      m_batches.front().InFlight = false;
      retryAt = std::chrono::steady_clock::now() + (result == RegWriteResult::Busy ? kBusyRetry : kRefusedRetry);
    }
    m_changed.notify_all();
  }
}

TRegWriteQueue& RegWriteQueue() {
  static TRegWriteQueue queue;
  return queue;
}

}  // namespace cuewell::platform
