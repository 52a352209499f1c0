#pragma once
// Shared by the parts of TMMWaveOut (MMWavOut.cpp: the device session and
// the control operations; MMWavOutPump.cpp: the buffer pump;
// MMWavOutRouting.cpp: the routing of notifications and returns to the
// threads). Not for use outside engine/output.
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/output/MMWavOut.h"

namespace wave_out_detail {

// "Call:" followed by a line feed and a carriage return, then the text.
inline std::string Prefixed(const char* call, const std::string& text) {
  return std::string(call) + ":\n\r" + text;
}

// The flags word is written by the device thread while others read it.
inline uint32_t HeaderFlags(TMMWaveHdr* hdr) {
  return std::atomic_ref<uint32_t>(hdr->wh.dwFlags).load(std::memory_order_acquire);
}

inline void SetHeaderDone(TMMWaveHdr* hdr) {
  std::atomic_ref<uint32_t>(hdr->wh.dwFlags).fetch_or(WHDR_DONE, std::memory_order_acq_rel);
}

// The session's moves: kMoves[from] holds the states `from` may go to.
// Open, Start, Pause, Restart, Reset, Stop and Close move it on the main
// thread; the device's open and close notifications end Opening and Closing;
// the return handler moves Playing or Paused to Ending, and a failure on the
// callback or device thread to Failed.
using S = TWaveOutState;
constexpr uint16_t Bit(S s) { return static_cast<uint16_t>(1u << static_cast<int>(s)); }
constexpr uint16_t kMoves[kWaveOutStates] = {
    /* Closed   */ Bit(S::Opening),
    /* Opening  */ Bit(S::Open) | Bit(S::Closing),
    /* Open     */ Bit(S::Cued) | Bit(S::Priming) | Bit(S::Closing),
    /* Cued     */ Bit(S::Priming) | Bit(S::Stopping),
    /* Priming  */ Bit(S::Playing) | Bit(S::Paused) | Bit(S::Stopping),
    /* Playing  */ Bit(S::Paused) | Bit(S::Priming) | Bit(S::Ending) | Bit(S::Failed) | Bit(S::Stopping),
    /* Paused   */ Bit(S::Playing) | Bit(S::Priming) | Bit(S::Ending) | Bit(S::Failed) | Bit(S::Stopping),
    /* Ending   */ Bit(S::Priming) | Bit(S::Failed) | Bit(S::Stopping),
    /* Failed   */ Bit(S::Stopping),
    /* Stopping */ Bit(S::Open),
    /* Closing  */ Bit(S::Closed) | Bit(S::Open),  // Open: the device refused to close
};
constexpr bool MayMove(S from, S to) { return (kMoves[static_cast<int>(from)] & Bit(to)) != 0; }

// Every state leads back to Closed: no session can get stuck.
constexpr bool AllReachClosed() {
  uint16_t reach = Bit(S::Closed);
  for (int round = 0; round < kWaveOutStates; ++round) {
    for (int s = 0; s < kWaveOutStates; ++s) {
      if (kMoves[s] & reach) reach = static_cast<uint16_t>(reach | (1u << s));
    }
  }
  return reach == (1u << kWaveOutStates) - 1;
}
static_assert(AllReachClosed());

// The states in which the return handler refills the device and the device
// thread passes returns on.
constexpr bool Refills(S s) { return s == S::Playing || s == S::Paused; }

}  // namespace wave_out_detail
