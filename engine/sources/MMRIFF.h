#pragma once
// RIFF metadata kept with a WAVE file: the INFO list (one text per known INFO
// id) and the DISP chunks, plus the names of the wave format tags.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/MMIO.h"
#include "platform/WaveFormat.h"

using cuewell::platform::FOURCC;

// The INFO ids a WAVE block keeps, in the order they are written back.
constexpr int kInfoIdCount = 23;
extern const std::array<FOURCC, kInfoIdCount> InfoChunkIds;
// Index of id in InfoChunkIds, or -1 for an id that is not kept.
int InfoIdIndex(FOURCC id);

struct TMMInfoEntry {
  FOURCC Id = 0;
  std::string Text;  // empty: the id has no text
};
// One entry per id of InfoChunkIds, in that order.
using TMMInfoList = std::array<TMMInfoEntry, kInfoIdCount>;
TMMInfoList NewInfoList();

// DISP chunk types written back to a file.
constexpr uint32_t CF_TEXT = 1;
constexpr uint32_t CF_DIB = 8;

struct TMMDispChunk {
  uint32_t Type = 0;
  std::vector<uint8_t> Data;  // the chunk's bytes after the type word
};
using TMMDispList = std::vector<TMMDispChunk>;

// Name of the format's tag; "Unknown" without a format or for a tag not known.
std::string FormatTagName(const WAVEFORMATEX* format);
