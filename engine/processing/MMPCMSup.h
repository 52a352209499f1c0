#pragma once
// Stateless routines on buffers of PCM samples: the gain law, in-place gain,
// 16-bit stereo mixing, 8/16-bit conversion and the level-crossing search.
// They keep no state, take no locks and allocate nothing (CreateMixList aside);
// callers run them on whichever thread is pulling or pushing the buffer.
//
// 8-bit samples are unsigned with 128 as silence; 16-bit samples are signed
// little-endian. Gains are fixed point with 16384 as unity: a gain g applied to
// a sample s gives (s * g) >> 14 (arithmetic shift, rounding toward minus
// infinity), then saturation. Products are formed in 64 bits, so results are
// exact even for sums of four full-scale inputs under gains above unity.
#include <atomic>
#include <cstdint>

#include "platform/WaveFormat.h"

constexpr int32_t PcmUnityGain = 16384;

// Sample widths of components that produce PCM (converters, meters).
enum TMMBits { b8Bit, b16Bit };

// Gain pair for a volume and a panning value (both 16384-based). Positive
// panning lowers the left gain, negative panning the right one.
void VolumeToGains(int32_t Volume, int32_t Panning, int32_t& LeftGain, int32_t& RightGain);

// The gain pair of a volume / panning setting, published as one atomic word:
// the main thread sets it while the fill thread reads it, and the fill thread
// never sees the left gain of one setting with the right gain of another.
class TMMGainPair {
 public:
  TMMGainPair() : m_word(Pack(PcmUnityGain, PcmUnityGain)) {}
  // Main thread.
  void Set(int32_t Volume, int32_t Panning) {
    int32_t left = 0, right = 0;
    VolumeToGains(Volume, Panning, left, right);
    m_word.store(Pack(left, right), std::memory_order_release);
  }
  // Any thread: both gains of one setting.
  void Get(int32_t& LeftGain, int32_t& RightGain) const {
    const uint64_t word = m_word.load(std::memory_order_acquire);
    LeftGain = static_cast<int32_t>(static_cast<uint32_t>(word));
    RightGain = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
  }
  int32_t Left() const {
    int32_t left = 0, right = 0;
    Get(left, right);
    return left;
  }
  int32_t Right() const {
    int32_t left = 0, right = 0;
    Get(left, right);
    return right;
  }

 private:
  static uint64_t Pack(int32_t left, int32_t right) {
    return static_cast<uint64_t>(static_cast<uint32_t>(left)) | (static_cast<uint64_t>(static_cast<uint32_t>(right)) << 32);
  }
  std::atomic<uint64_t> m_word;
};

// Scales PCM data in place. Mono data uses only LeftGain; any other channel
// count is treated as interleaved pairs. Returns true when a sample was
// clamped. Non-PCM or absent formats, and unity gains, leave the data alone.
bool PcmApplyGain(const WAVEFORMATEX* Format, void* Data, uint32_t Bytes, int32_t LeftGain,
                  int32_t RightGain);

// The mixer's list of inputs: the gain pair, then the input buffers.
struct TMMMixList {
  int32_t LeftGain;
  int32_t RightGain;
  const int16_t* Buffers[];  // as many entries as CreateMixList was given
};

// A zero-filled mix list with room for n buffer pointers, from AllocZeroed
// (std::bad_alloc when memory runs out); the owner releases it with FreeBlock.
TMMMixList* CreateMixList(int32_t n);
// FreeBlock for a mix list: releases it and sets the reference to null.
void FreeMixList(TMMMixList*& List);

// Sums Count 16-bit stereo inputs of Bytes bytes each (a multiple of 4) into
// Output under the list's gains. Accumulator holds two int32 per frame
// (2 * Bytes bytes). Count <= 0 writes silence. Returns the clipped flag.
bool PcmMixStereo16(uint32_t Bytes, int32_t Count, const TMMMixList* List, int32_t* Accumulator,
                    int16_t* Output);

// Converts samples between 8 and 16 bits (channels play no part). Returns the
// bytes written. Destination and source may be the same buffer.
uint32_t PcmConvertBits(int32_t DstBits, void* Dst, int32_t SrcBits, const void* Src,
                        uint32_t SrcBytes);

// Trigger modes of the crossing search (values of TMMTriggerMode).
enum : int32_t { PcmCrossNone = 0, PcmCrossRising = 1, PcmCrossFalling = 2 };

// Byte offset of the second sample of the first crossing of Level percent of
// full scale, or -1. Channel (pair data only): 0 = left then right, 1 = left,
// 2 = right, anything else tests nothing.
int32_t PcmFindCrossing(const WAVEFORMATEX* Format, const void* Data, uint32_t Bytes,
                        int32_t Channel, int32_t Mode, int32_t Level);
