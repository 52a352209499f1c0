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

}  // namespace wave_out_detail
