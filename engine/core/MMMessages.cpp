/*
 * Maps each engine message number to its text and answers lookups by number. The table is built
 * once, on first use, and both it and the empty fallback live until the program ends, so every
 * reference EngineMessage hands out stays valid.
 */
#include "engine/core/MMMessages.h"

#include <map>

namespace {
// As a function-local static, the map is built on the first call, with initialization the language
// makes thread-safe, so a lookup made from another file's static initialization still finds it
// built.
const std::map<int, std::string>& Table() {
  // std::map keeps only the first entry for a repeated key, so two ids with the same number would
  // silently share one text.
  static const std::map<int, std::string> table = {
      {msgPropertyWhileOpen, "Change to property while device was open"},
      {msgInvalidDeviceID, "Invalid DeviceID"},
      {msgInvalidWaveFormat, "Invalid WaveFormat"},
      {msgWaveHeaderAlloc, "Unable to allocate memory for wave header"},
      {msgCantPlayFormat, "The actual device can't play this format"},
      {msgUnableToStart, "Unable to start device"},
      {msgErrorFillingBuffer, "Error filling wave buffer"},
      {msgUnknownError, "Specified error number is out of range (unknown error)"},
      {msgCouldNotCreateThread, "Could not create thread"},
      {msgInvalidWaveFormatLower, "Invalid wave format"},
      {msgNoWaveOutDevice, "No wave audio playing device found"},
      {msgUnableToOpenDevice, "Unable to open device"},
      {msgUnableToCloseDevice, "Unable to close device"},
      {msgConvertFailed, "Unable to convert to destination format"},
      {msgNotValidAudiofile, "This is not a valid Audiofile"},
      {msgUnableToLoadMpegDll, "Unable to load MMMPEG32.DLL"},
      {msgInvalidMpegDllVersion, "Invalid Mpeg Decoder DLL version"},
      {msgInvalidModuleIndex, "Invalid Module index"},
      {msgUnableToOpenModule, "Unable to open Module"},
      {msgUnableToInitModule, "Unable to initialise Module"},
      {msgUnableToRestartModule, "Unable to restart Module"},
      {msgErrorReadingWave, "Error reading wave file"},
      {msgInvalidWaveFile, "Invalid wave file..."},
      {msgUnableToOpenWave, "Unable to open wave file"},
      {msgUnableToSetupIOBuffer, "Unable to setup file IO buffer"},
      {msgUnableToCreateWave, "Unable to create wave file"},
      {msgErrorSeeking, "Error seeking file position"},
      {msgOnlyWin95, "This is currently only supported under Windows 95"},
      {msgNotEnoughTimers, "Not enough timers available"},
      {msgBitlengthNotSupported, "Bitlength not supported yet"},
      {msgAttemptNewDIB, ": Attempt to create new DIB while initialized for drawing"},
      {msgGetPaletteFailed, "Get palette entries failed"},
      {msgSetPaletteFailed, "Set palette entries failed"},
      {msgAnimatePaletteFailed, "Animation of palette entries failed"},
      {msgCanvasNeeded, "Canvas needed for this operation"},
      {msgInvalidAnimatedIndex, "Invalidate animated color index"},
      {msgInvalidAnimatedCount, "Invalid count of animated colors"},
      {msgFileConfusion, "Im very sorry, but this file, is a total confusion for me."},
      {msgFormatUnusable, "Format has a zero rate, byte rate or block align"},
      {msgReturnQueueFull, "The queue of played buffers is full"},
  };
  return table;
}
}  // namespace

// A number missing from the table, such as 63 (between msgInvalidWaveFormat 62 and
// msgWaveHeaderAlloc 64), returns the empty string, not an error.
const std::string& EngineMessage(int n) {
  // This is static because the result is a reference, and a local empty string would dangle once
  // the call returned.
  static const std::string empty;
  const auto& table = Table();
  auto it = table.find(n);
  return it == table.end() ? empty : it->second;
}
