#pragma once
// The carts' loudness for the player core: each cart's integrated loudness and
// true peak, measured on one background worker (the engine's
// TLoudnessAnalyser: nice, cancellable, answering from the measurement cache
// in the settings store first), handed to the main thread by a posted
// message and kept there by path. The gain rule and the gain itself are the
// engine's (NormalizeGainDb, the audio file's NormalizeGain); the core applies
// them to its slots.
//
// Threads: every member runs on the main thread, and so do the hooks (from a
// posted message). The worker only decodes, measures and posts.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/sources/MMLoudness.h"

namespace cuewell::player {

// The player's values for normalisation, in its own key: on (1) or off (0,
// the default when absent), and the target in LUFS (-23, the default, -18 or
// -16).
inline constexpr const char* kNormalizeEnabledValue = "Normalize Enabled";
inline constexpr const char* kNormalizeTargetValue = "Normalize Target";
// A stored target that is not one of kNormalizeTargets reads as the default.
int32_t NormalizeTargetOf(int32_t stored);

enum class TLoudnessState {
  Unknown,   // no cart, or nothing asked yet
  Pending,   // queued or being measured
  Measured,  // Loudness holds it
  Failed,    // Error says why (it names the file)
};

struct TSlotLoudness {
  TLoudnessState State = TLoudnessState::Unknown;
  TLoudness Loudness;
  bool Cached = false;  // taken from the store, not measured in this run
  std::string Error;
};

// What a slot shows of its loudness: "−17.2 LUFS, −3.1 dBTP" (with the gain
// in brackets when one is applied), "measuring…", "silent", the reason a
// measurement failed, "" when nothing is known.
std::string LoudnessText(const TSlotLoudness& loudness, std::optional<double> gainDb = std::nullopt);

class TCartLoudness {
 public:
  // Known: path's loudness is known (measured, failed, or measured anew).
  // Progress: done of total measurements of the current run; (0, 0) when
  // the run is over (all done, or cancelled).
  struct Hooks {
    std::function<void(const std::string& path)> Known;
    std::function<void(int done, int total)> Progress;
  };
  explicit TCartLoudness(Hooks hooks);
  // Cancels the worker and waits for it (one buffer's decoding at most).
  ~TCartLoudness();
  TCartLoudness(const TCartLoudness&) = delete;
  TCartLoudness& operator=(const TCartLoudness&) = delete;

  // Queues path for the worker unless it waits already. A path known before
  // keeps its value until the new answer (the file may have changed; an
  // unchanged one is answered from the store at once).
  void Request(const std::string& path);
  // Drops what waits and stops the measurement under way (a bank change).
  // Results already handed over are kept, without counting as progress.
  void CancelAll();
  // What is known of path.
  TSlotLoudness Find(const std::string& path) const;
  // The gain (dB) normalisation to target gives path; nullopt while it is
  // not measured (it plays at unity).
  std::optional<double> GainDb(const std::string& path, int32_t target) const;

 private:
  class Target;
  void Deliver();
  // Moves what arrived into m_known; the paths in order.
  std::deque<std::string> TakeArrived();

  Hooks m_hooks;
  TLoudnessCache m_cache;
  std::unique_ptr<Target> m_target;
  std::mutex m_lock;  // guards m_arrived (the worker appends)
  std::deque<TLoudnessResult> m_arrived;
  std::map<std::string, TSlotLoudness> m_known;
  std::set<std::string> m_pending;
  int m_done = 0, m_total = 0;
  // Last: it goes first, so no result arrives for a half-destroyed owner.
  std::unique_ptr<TLoudnessAnalyser> m_analyser;
};

}  // namespace cuewell::player
