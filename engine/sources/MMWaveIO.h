#pragma once
// RIFF WAVE file reading and writing over the buffered RIFF file layer. The
// layer reports failures as result codes and raises nothing (except
// std::bad_alloc when a block itself cannot be allocated); the wave object
// turns the codes into exceptions.
//
// A block is used by one thread at a time: its owner opens, closes and seeks
// on the main thread while no fill runs, and reads (and seeks when a source
// loops) on the thread that fills buffers.
#include <cstdint>
#include <string>

#include "engine/core/MMWaveFormat.h"
#include "engine/sources/MMRIFF.h"
#include "platform/MMIO.h"

// Result codes.
constexpr int WIOERR_NOERROR = 0;
constexpr int WIOERR_READ = 3;         // short read in an INFO list or a DISP chunk
constexpr int WIOERR_NOMEM = 4;        // no memory for an INFO list or a DISP chunk
constexpr int WIOERR_BADFORMAT = 101;  // no (usable) format chunk, no open file, negative buffer size
constexpr int WIOERR_BADPARAMS = 104;  // missing block or argument
constexpr int WIOERR_FILEERROR = 106;  // cannot open, not RIFF WAVE, read / seek / chunk failure

struct TMMWaveIOBlock {
  uint32_t BlockSize = 0;  // bytes of the block and its format area
  cuewell::platform::HMMIO Handle = nullptr;
  cuewell::platform::MMCKINFO RiffChunk;
  cuewell::platform::MMCKINFO DataChunk;  // MMIO_DIRTY: its size must be rewritten
  uint32_t FileSize = 0;
  uint32_t DataBytes = 0;    // whole frames of the file's nBlockAlign
  uint32_t DataOffset = 0;   // file offset of the first data byte
  uint32_t SampleCount = 0;  // sample frames in the data
  uint32_t BytesLeft = 0;    // data bytes from the position to the end
  uint32_t Position = 0;     // sample frame, counted from the start of the data
  std::string FileName;
  TMMDispList DispList;
  TMMInfoList InfoList;
  // The "fmt " chunk as read (at least 18 bytes, zero-filled) or the format the
  // block was made for; FormatAreaSize bytes long.
  TMMFormat Format;
  uint32_t FormatAreaSize = 0;
  bool CreatedFile = false;  // WaveIOCreateFile made the file
  bool HandleWritable = false;  // Handle was opened for writing too
};
using PWaveIOBlock = TMMWaveIOBlock*;

// Opens and parses fileName; on success block holds the metadata and the file
// is closed again. Returns 0, or 3, 4, 101, 104 or 106 (block stays null).
int WaveIOOpen(const std::string& fileName, PWaveIOBlock& block);
// WaveIOOpen for a caller that only looks at the format and sizes: the
// average rate of variable-rate MPEG data (byte rate 0) is taken from its
// first frame instead of a walk over all of them.
int WaveIOOpenHeader(const std::string& fileName, PWaveIOBlock& block);
bool IsValidWaveFile(const std::string& fileName);
// Opens the file of a closed block and seeks to its position: 0 or 106. The
// file is opened for reading only, unless forWriting (appending) asks for
// write access too; a block open for reading only is then opened again.
int WaveIOReopen(PWaveIOBlock block, bool forWriting = false);
// A platform-allocated I/O buffer of size bytes for the open file: 0, 101, 104.
int WaveIOSetBuffer(PWaveIOBlock block, int32_t size);
// Moves to a sample position (limited to the last sample): 0 or 106.
int WaveIOSeek(PWaveIOBlock block, int32_t sample);
// Bytes read at the current position, or -1.
int32_t WaveIORead(PWaveIOBlock block, void* buffer, int32_t length);

// An empty block for writing a file in format; 0 or 104.
int WaveIONewBlock(const WAVEFORMATEX* format, PWaveIOBlock& block);
// Creates the file and its data chunk: 0, 104 or 106 (no file is left).
int WaveIOCreateFile(PWaveIOBlock block, const std::string& fileName);
// Appends data at the current position: bytes written, 0, or -1.
int32_t WaveIOWrite(PWaveIOBlock block, const void* data, int32_t length);
// Moves an open block behind its last data byte, so that writes append.
int WaveIOSeekToEnd(PWaveIOBlock block);
// Completes a written file (sizes, fact, DISP, INFO) and closes it: 0 or 106.
int WaveIOFinish(PWaveIOBlock block);
// Closes the file if open and releases the block: 0 or 104. Sets block null.
int WaveIOFree(PWaveIOBlock& block);

bool WaveFileExists(const std::string& fileName);
bool WaveFileNameValid(const std::string& fileName);
bool WaveFileDelete(const std::string& fileName);
