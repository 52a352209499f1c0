#pragma once
// The fill loop the two format converters (TMMACMConverter, TMMADPCMConverter)
// share: hand out what is converted, pull the next piece of input through the
// converter's own header, let the converter turn it into output, until the
// caller's buffer is full, the input loops, the converter stops or the
// converter ends the fill.
//
// Threads: the thread that pulls the chain (inside the converter's
// BufferLoad). Allocates nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMWaveFormat.h"

// The loop fields travel with every piece pulled on the caller's behalf, so a
// source behind the converter loops as it would behind the caller.
inline void CopyLoopFields(TMMWaveHdr& to, const TMMWaveHdr& from) {
  to.Looping = from.Looping;
  to.LoopCount = from.LoopCount;
  to.LoopsLeft = from.LoopsLeft;
  to.Looped = from.Looped;
}

// What the converter makes of a pulled piece.
enum class TMMConvertStep {
  More,     // output was made (or more input may make some): go on
  Done,     // the fill ends here
  Abandon,  // the converter gave up: the fill ends and MoreBuffers stays untouched
};

// One converter's side of the loop.
//   output:  the converted bytes not handed out yet, at most `size`
//            (`uint32_t Pending()`, `const uint8_t* Data()`, `void Take(uint32_t)`);
//   convert: `TMMConvertStep(uint32_t bytes)` for the bytes just pulled into
//            `source` (0 when nothing was pulled: the input had ended).
// The caller's header is appended to from min(dwBytesRecorded, dwBufferLength).
// Returns false when the converter abandoned the fill.
template <class Output, class Convert>
bool FillThroughConverter(TMMDSPComponent& self, PWaveHdr lpWaveHdr, TMMWaveHdr& pullHdr, uint8_t* source,
                          uint32_t chunk, const bool& started, bool& inputMore, bool& inputEnded, Output& output,
                          Convert&& convert) {
  TMMWaveHdr& caller = *AsMMWaveHdr(lpWaveHdr);
  uint32_t recorded = std::min(lpWaveHdr->dwBytesRecorded, lpWaveHdr->dwBufferLength);
  uint32_t space = lpWaveHdr->dwBufferLength - recorded;
  for (;;) {
    const uint32_t n = std::min(output.Pending(), space);
    if (n > 0) {
      std::memcpy(lpWaveHdr->lpData + recorded, output.Data(), n);
      output.Take(n);
      recorded += n;
      space -= n;
      lpWaveHdr->dwBytesRecorded = recorded;
    }
    if (caller.Looped || !started || space < 1) return true;

    uint32_t pulled = 0;
    if (!inputEnded) {
      pullHdr = TMMWaveHdr{};
      pullHdr.wh.lpData = reinterpret_cast<char*>(source);
      pullHdr.wh.dwBufferLength = chunk;
      CopyLoopFields(pullHdr, caller);
      inputMore = false;
      self.TMMDSPComponent::BufferLoad(&pullHdr.wh, inputMore);
      CopyLoopFields(caller, pullHdr);
      pulled = std::min(pullHdr.wh.dwBytesRecorded, chunk);
      if (!inputMore || pulled < 1) inputEnded = true;
    }
    switch (convert(pulled)) {
      case TMMConvertStep::More:
        break;
      case TMMConvertStep::Done:
        return true;
      case TMMConvertStep::Abandon:
        return false;
    }
  }
}
