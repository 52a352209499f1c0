/*
 * Measures cart loudness off the main thread and keeps the results by path. Request creates the
 * analyser on first use and queues a path. The worker's callback appends each result to m_arrived
 * under m_lock, and Target then calls Deliver on the main thread. Deliver moves the batch into
 * m_known through TakeArrived, reports each path through Known and the count through Progress, and
 * ends the run once nothing is pending. Find and GainDb only read m_known and m_pending.
 */
#include "player/PlayerLoudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/MessageQueue.h"

namespace cuewell::player {

namespace cp = cuewell::platform;

namespace {

constexpr uint32_t kResultsMessage = 1;

// "-17.2" with a true minus sign, as the window shows numbers.
std::string Signed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  std::string s = text;
  // Only a leading ASCII hyphen is replaced, with U+2212: -17.2 under "%.1f" shows as "−17.2",
  // while 3.0 under "%+.1f" keeps its "+3.0".
  if (!s.empty() && s[0] == '-') s.replace(0, 1, "\u2212");
  return s;
}

}  // namespace

int32_t NormalizeTargetOf(int32_t stored) {
  // Any stored value outside the list, such as 0 from an absent setting, reads as the default.
  for (const int t : kNormalizeTargets)
    if (t == stored) return stored;
  return kDefaultNormalizeTarget;
}

std::string LoudnessText(const TSlotLoudness& l, std::optional<double> gainDb) {
  switch (l.State) {
    case TLoudnessState::Unknown:
      return {};
    case TLoudnessState::Pending:
      return "measuring\u2026";
    case TLoudnessState::Failed:
      return "loudness not measured: " + l.Error;
    case TLoudnessState::Measured:
      break;
  }
  // A non-finite integrated loudness reads as silent, and no peak or gain is shown with it.
  if (!std::isfinite(l.Loudness.Integrated)) return "silent";
  std::string text = Signed(l.Loudness.Integrated, "%.1f") + " LUFS";
  // A non-finite true peak is left out of the text rather than printed.
  if (std::isfinite(l.Loudness.TruePeak)) text += ", " + Signed(l.Loudness.TruePeak, "%.1f") + " dBTP";
  if (gainDb) text += " (gain " + Signed(*gainDb, "%+.1f") + " dB)";
  return text;
}

// Receives the worker's news on the main thread.
class TCartLoudness::Target : public cp::MessageTarget {
 public:
  explicit Target(TCartLoudness& owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t, intptr_t) override {
    if (msg == kResultsMessage) m_owner.Deliver();
  }

 private:
  TCartLoudness& m_owner;
};

TCartLoudness::TCartLoudness(Hooks hooks) : m_hooks(std::move(hooks)), m_target(std::make_unique<Target>(*this)) {}

TCartLoudness::~TCartLoudness() { m_analyser.reset(); }

void TCartLoudness::Request(const std::string& path) {
  // A path that already waits is not queued again, so m_total counts each wait once.
  if (path.empty() || m_pending.count(path)) return;
  if (!m_analyser) {
    // Worker thread: the result waits for the main thread, which one
    // message wakes per batch.
    m_analyser = std::make_unique<TLoudnessAnalyser>(m_cache, [this](const TLoudnessResult& r) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only the result that lands in an empty deque posts; the rest of the batch rides on that
        // message, because TakeArrived empties the deque under this same lock.
        first = m_arrived.empty();
        m_arrived.push_back(r);
      }
      if (first) cp::PostMessage(m_target.get(), kResultsMessage);
    });
  }
  m_pending.insert(path);
  ++m_total;
  m_analyser->Enqueue(path);
  if (m_hooks.Progress) m_hooks.Progress(m_done, m_total);
}

std::deque<std::string> TCartLoudness::TakeArrived() {
  std::deque<TLoudnessResult> arrived;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Swapping under the lock keeps the worker's wait short; the results are then processed
    // without the lock.
    arrived.swap(m_arrived);
  }
  std::deque<std::string> paths;
  for (TLoudnessResult& r : arrived) {
    TSlotLoudness& known = m_known[r.Path];
    known.State = r.Ok ? TLoudnessState::Measured : TLoudnessState::Failed;
    known.Loudness = r.Loudness;
    known.Cached = r.Cached;
    known.Error = std::move(r.Error);
    m_pending.erase(r.Path);
    paths.push_back(std::move(r.Path));
  }
  return paths;
}

void TCartLoudness::CancelAll() {
  if (m_analyser) m_analyser->Cancel();
  // Nothing cancelled arrives any more; what did arrive is true of its file.
  TakeArrived();
  m_pending.clear();
  const bool running = m_total > 0;
  m_done = m_total = 0;
  // Progress hears (0, 0) only if a run was counting, so a cancel with nothing queued stays
  // silent.
  if (running && m_hooks.Progress) m_hooks.Progress(0, 0);
}

void TCartLoudness::Deliver() {
  const std::deque<std::string> paths = TakeArrived();
  for (const std::string& path : paths) {
    // Counted only within the run that asked for it (a cancel ended others).
    if (m_done < m_total) ++m_done;
    if (m_hooks.Known) m_hooks.Known(path);
  }
  // An empty batch, already taken by CancelAll, reports no progress.
  if (paths.empty()) return;
  if (m_hooks.Progress) m_hooks.Progress(m_done, m_total);
  // Once nothing waits, the run closes: after 3 of 3, Progress hears (3, 3) and then (0, 0).
  if (m_pending.empty() && m_total > 0) {
    m_done = m_total = 0;
    if (m_hooks.Progress) m_hooks.Progress(0, 0);
  }
}

TSlotLoudness TCartLoudness::Find(const std::string& path) const {
  if (const auto it = m_known.find(path); it != m_known.end()) return it->second;
  TSlotLoudness l;
  // A path that was known before and has been requested again is answered from m_known above, so
  // it keeps its old value rather than showing Pending.
  if (m_pending.count(path)) l.State = TLoudnessState::Pending;
  return l;
}

std::optional<double> TCartLoudness::GainDb(const std::string& path, int32_t target) const {
  const auto it = m_known.find(path);
  // An unknown or failed path has no gain.
  if (it == m_known.end() || it->second.State != TLoudnessState::Measured) return std::nullopt;
  return NormalizeGainDb(it->second.Loudness, target);
}

}  // namespace cuewell::player
