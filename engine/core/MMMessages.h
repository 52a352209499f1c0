#pragma once
// The engine message table: every error text the engine raises. Each entry is
// resource string 28000 + n; look texts up by number with EngineMessage(n).
#include <string>

enum TMMEngineMessageId : int {
  // Numbers fixed by the stored resource table.
  msgPropertyWhileOpen = 60,       // "Change to property while device was open"
  msgInvalidDeviceID = 61,         // "Invalid DeviceID"
  msgInvalidWaveFormat = 62,       // "Invalid WaveFormat"
  msgWaveHeaderAlloc = 64,         // "Unable to allocate memory for wave header"
  msgCantPlayFormat = 70,          // "The actual device can't play this format"
  msgUnableToStart = 80,           // "Unable to start device"
  msgErrorFillingBuffer = 81,      // "Error filling wave buffer"
  msgUnknownError = 86,            // "Specified error number is out of range (unknown error)"
  msgCouldNotCreateThread = 88,    // "Could not create thread"
  msgInvalidWaveFormatLower = 89,  // "Invalid wave format"
  msgNoWaveOutDevice = 161,        // "No wave audio playing device found"
  msgUnableToOpenDevice = 162,     // "Unable to open device"
  msgUnableToCloseDevice = 163,    // "Unable to close device"
  // Numbers of our own for the texts without a stored number.
  msgConvertFailed = 200,          // "Unable to convert to destination format"
  msgNotValidAudiofile = 201,      // "This is not a valid Audiofile"
  msgUnableToLoadMpegDll = 202,    // "Unable to load MMMPEG32.DLL"
  msgInvalidMpegDllVersion = 203,  // "Invalid Mpeg Decoder DLL version"
  msgInvalidModuleIndex = 204,     // "Invalid Module index"
  msgUnableToOpenModule = 205,     // "Unable to open Module"
  msgUnableToInitModule = 206,     // "Unable to initialise Module"
  msgUnableToRestartModule = 207,  // "Unable to restart Module"
  msgErrorReadingWave = 208,       // "Error reading wave file"
  msgInvalidWaveFile = 209,        // "Invalid wave file..."
  msgUnableToOpenWave = 210,       // "Unable to open wave file"
  msgUnableToSetupIOBuffer = 211,  // "Unable to setup file IO buffer"
  msgUnableToCreateWave = 212,     // "Unable to create wave file"
  msgErrorSeeking = 213,           // "Error seeking file position"
  msgOnlyWin95 = 214,              // "This is currently only supported under Windows 95"
  msgNotEnoughTimers = 215,        // "Not enough timers available"
  msgBitlengthNotSupported = 216,  // "Bitlength not supported yet"
  msgAttemptNewDIB = 217,          // ": Attempt to create new DIB while initialized for drawing"
  msgGetPaletteFailed = 218,       // "Get palette entries failed"
  msgSetPaletteFailed = 219,       // "Set palette entries failed"
  msgAnimatePaletteFailed = 220,   // "Animation of palette entries failed"
  msgCanvasNeeded = 221,           // "Canvas needed for this operation"
  msgInvalidAnimatedIndex = 222,   // "Invalidate animated color index"
  msgInvalidAnimatedCount = 223,   // "Invalid count of animated colors"
  msgFileConfusion = 224,          // "Im very sorry, but this file, is a total confusion for me."
  msgFormatUnusable = 225,         // "Format has a zero rate, byte rate or block align"
  msgReturnQueueFull = 226,        // "The queue of played buffers is full"
};

constexpr int kEngineMessageBase = 28000;

// Text of engine message n (resource string 28000 + n); empty for an unknown n.
const std::string& EngineMessage(int n);
