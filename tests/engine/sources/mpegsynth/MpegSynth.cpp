// A stand-in for the MPEG decoder library that "decodes" any file to four
// hours of 44.1 kHz stereo: a long stream without a long file. Sample frame
// k holds SynthSample(k) on both channels; seeks are exact.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugins/abi/MpegApi.h"
#include "tests/engine/sources/mpegsynth/MpegSynth.h"

// Exports each entry point under its plain C name, so the engine can look it up by name in the
// shared library.
#define SYNTH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// State behind one MpegHandle, made by mpeg_Init and deleted by mpeg_Done. pos counts sample
// frames, not MPEG frames; the position calls convert at 1152 sample frames per MPEG frame.
struct Synth {
  MpegCallback callback = nullptr;
  void* user = nullptr;
  std::string name;
  // True only while a non-empty name is set; mpeg_GetEmpty and mpeg_GetFileInfo go by it.
  bool selected = false;
  // Reading returns an error until mpeg_OpenFile sets this.
  bool opened = false;
  uint8_t channelMode = MPEG_CHANNELS_BOTH;
  uint64_t pos = 0;
};

Synth* S(MpegHandle h) { return static_cast<Synth*>(h); }

}  // namespace

SYNTH_EXPORT int32_t mpeg_Version() { return kMpegLibraryVersion; }
SYNTH_EXPORT MpegHandle mpeg_Init(int32_t* status, MpegCallback callback, void* userData) {
  auto* s = new Synth;
  s->callback = callback;
  s->user = userData;
  if (status) *status = MPEG_OK;
  return s;
}
SYNTH_EXPORT void mpeg_Done(MpegHandle* h) {
  if (!h) return;
  delete S(*h);
  *h = nullptr;
}
// Decryption is refused: any callback, or any non-zero mode, gets MPEG_ERR_NODECRYPT.
SYNTH_EXPORT int32_t mpeg_SetDecryptCallback(MpegHandle, MpegDecryptCallback cb, void*) { return cb ? MPEG_ERR_NODECRYPT : MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_SetDecryptMode(MpegHandle, uint8_t mode) { return mode ? MPEG_ERR_NODECRYPT : MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_Clear(MpegHandle h) {
  S(h)->selected = false;
  S(h)->name.clear();
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_SetTrailingHeader(MpegHandle, int32_t) { return MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_SetFileOffset(MpegHandle, int32_t) { return MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_SetExactPosition(MpegHandle, int32_t) { return MPEG_OK; }
// Setting a name rewinds to frame 0 and closes the stream. The callback fires with 0 only for a
// non-empty name; an empty or null name gives MPEG_ERR_OPEN.
SYNTH_EXPORT int32_t mpeg_SetFileName(MpegHandle h, const char* name) {
  Synth* s = S(h);
  s->name = name ? name : "";
  s->selected = !s->name.empty();
  s->opened = false;
  s->pos = 0;
  if (s->selected && s->callback) s->callback(0, s->user);
  return s->selected ? MPEG_OK : MPEG_ERR_OPEN;
}
SYNTH_EXPORT int32_t mpeg_GetFileName(MpegHandle h, char* buffer, int32_t size) {
  // Copies at most size - 1 characters and ends the text with a NUL.
  const size_t n = std::min(S(h)->name.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, S(h)->name.data(), n);
  buffer[n] = '\0';
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_GetEmpty(MpegHandle h) { return !S(h)->selected; }
SYNTH_EXPORT int32_t mpeg_GetFileInfo(MpegHandle h, MpegFileInfo* i) {
  if (!S(h)->selected) return MPEG_ERR_NOFILE;
  *i = MpegFileInfo{};
  i->Version = MPEG_VERSION_1;
  i->Layer = 3;
  i->Channels = 2;
  i->SampleRate = 44100;
  i->BitRate = 128;
  i->Mode = MPEG_MODE_STEREO;
  // kSynthFrames is 635,040,000 frames, which is exactly 551,250 frames of 1152. Length comes to
  // 14,400,000 ms, four hours, and one frame lasts about 26.12 ms.
  i->Frames = static_cast<uint32_t>(kSynthFrames / 1152);
  i->Length = static_cast<uint32_t>(kSynthFrames * 1000 / 44100);
  i->FrameDuration = 1152 * 1000.0 / 44100;
  i->Samples = kSynthFrames;
  i->SamplesPerFrame = 1152;
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_SetChannelMode(MpegHandle h, uint8_t mode) {
  S(h)->channelMode = mode;
  return MPEG_OK;
}
SYNTH_EXPORT void mpeg_GetChannelMode(MpegHandle h, uint8_t* mode) { *mode = S(h)->channelMode; }
SYNTH_EXPORT int32_t mpeg_SetPosition(MpegHandle h, int32_t frame) {
  // An MPEG frame index becomes a sample position: negative indexes go to 0, and indexes past the
  // end are clamped to kSynthFrames. For example, frame 10 gives pos 11520.
  S(h)->pos = std::min<uint64_t>(static_cast<uint64_t>(std::max(frame, 0)) * 1152, kSynthFrames);
  return MPEG_OK;
}
// Rounds down, so after reading 1000 sample frames from the start this still reports MPEG frame 0.
SYNTH_EXPORT int32_t mpeg_GetPosition(MpegHandle h) { return static_cast<int32_t>(S(h)->pos / 1152); }
SYNTH_EXPORT int32_t mpeg_OpenFile(MpegHandle h) {
  S(h)->opened = true;
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_CloseFile(MpegHandle h) {
  S(h)->opened = false;
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_ResetFile(MpegHandle h) {
  S(h)->pos = 0;
  return MPEG_OK;
}
SYNTH_EXPORT int32_t mpeg_ReadDataBytes(MpegHandle h, void* buffer, int32_t count) {
  Synth* s = S(h);
  // The negated error code keeps the failure apart from a byte count, which is never negative.
  if (!s->opened) return -MPEG_ERR_NOTOPEN;
  // One stereo 16-bit frame is 4 bytes. count is cut down to whole frames and capped at what
  // remains: 4098 bytes give 1024 frames, which return 4096 bytes, and at the end a read returns
  // 0.
  const uint64_t frames = std::min<uint64_t>(static_cast<uint64_t>(count) / 4, kSynthFrames - s->pos);
  auto* out = static_cast<int16_t*>(buffer);
  for (uint64_t k = 0; k < frames; ++k) out[2 * k] = out[2 * k + 1] = SynthSample(s->pos + k);
  s->pos += frames;
  return static_cast<int32_t>(frames * 4);
}
SYNTH_EXPORT int32_t mpeg_ReadDataBytesEx(MpegHandle h, void* buffer, int32_t count, int32_t* frame) {
  const int32_t n = mpeg_ReadDataBytes(h, buffer, count);
  // Reports the MPEG frame reached after the read.
  if (frame) *frame = mpeg_GetPosition(h);
  return n;
}
SYNTH_EXPORT void mpeg_AbortReadData(MpegHandle) {}
// The stream is done once pos reaches kSynthFrames.
SYNTH_EXPORT int32_t mpeg_GetDone(MpegHandle h) { return S(h)->pos >= kSynthFrames; }
SYNTH_EXPORT int32_t mpeg_ScanFile(MpegHandle, int32_t, int32_t, int32_t) { return MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_ScanFileEx(MpegHandle, int32_t, int32_t) { return MPEG_OK; }
SYNTH_EXPORT int32_t mpeg_EncryptFile(MpegHandle, const char*, int32_t, int32_t, int32_t) { return MPEG_ERR_NOENCRYPT; }
SYNTH_EXPORT int32_t mpeg_ReadID3Tag(MpegHandle, MpegID3Tag*) { return 0; }
SYNTH_EXPORT int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size) {
  const std::string text = "synthetic error " + std::to_string(code);
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return MPEG_OK;
}
