#pragma once
// The contract between a connector and the displays it feeds. Every display
// kind (level meter, light, and any later kind) implements it; the connector
// knows nothing else about a display.
//
// Threads: the connector calls these on the main thread, from its pump cycle,
// from its format preparation and from its reset paths.
#include <cstdint>

#include "platform/WaveFormat.h"

class TMMDisplayClient {
 public:
  // Clears every connector slot that still refers to this display, whoever
  // owns it, so a connector never feeds a display that is gone.
  virtual ~TMMDisplayClient();

  // Bytes one piece must hold; read at every cycle, never cached.
  virtual int32_t BytesPerUpdate() = 0;
  // Validates the PCM display format and adopts its sample layout; raises the
  // display's own error ("Invalid WaveFormat") when it cannot show it.
  virtual void SetWaveFormat(const WAVEFORMATEX* format) = 0;
  // Takes one piece that starts at data and holds at least BytesPerUpdate().
  virtual void ProcessData(const void* data) = 0;
  // Clears peaks, decay and values and repaints empty.
  virtual void ResetDisplay() = 0;
};
