#pragma once
// The engine's exception classes. Every component class raises its own class;
// all derive from EMMError so callers can catch engine errors as one kind.
#include <stdexcept>
#include <string>

class EMMError : public std::runtime_error {
 public:
  explicit EMMError(const std::string& message) : std::runtime_error(message) {}
};

#define CUEWELL_ENGINE_ERROR(Name)                                          \
  class Name : public EMMError {                                            \
   public:                                                                  \
    explicit Name(const std::string& message) : EMMError(message) {}        \
  }

CUEWELL_ENGINE_ERROR(EMMWaveOutError);
CUEWELL_ENGINE_ERROR(EMMWaveMixerError);
CUEWELL_ENGINE_ERROR(EMMVolumeError);
CUEWELL_ENGINE_ERROR(EMMPlugInError);
CUEWELL_ENGINE_ERROR(EMMAudioError);
CUEWELL_ENGINE_ERROR(EMMWaveError);
CUEWELL_ENGINE_ERROR(EMMMpegError);
CUEWELL_ENGINE_ERROR(EMMConverterError);
CUEWELL_ENGINE_ERROR(EMMADPCMError);
CUEWELL_ENGINE_ERROR(EMMHiTimerError);
CUEWELL_ENGINE_ERROR(EMMDIBError);
// Raised when a position or size conversion is given a format with a zero
// rate, zero bytes per second or zero block align.
CUEWELL_ENGINE_ERROR(EMMFormatError);

// The runtime's "out of resources" error (no platform timer could be had).
class EOutOfResources : public std::runtime_error {
 public:
  explicit EOutOfResources(const std::string& message) : std::runtime_error(message) {}
};
