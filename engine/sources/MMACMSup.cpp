/*
 * Builds and runs chains of codec-manager stages that convert audio from one format to another,
 * putting intermediate PCM formats in where no single stage is accepted. The route check
 * (CanConvertAt) and the builder (BuildPath) take the same steps: try a direct stage, and
 * otherwise ask the driver for an intermediate PCM format and recurse, up to a fixed depth.
 * OpenConversionStream sizes the chunk, builds the stages and allocates all buffers. ConvertChunk
 * and FlushConversionStream then push bytes through the stages in order, and each stage's
 * destination is the next stage's source. The bytes a stage leaves unconverted are parked at the
 * end of its source buffer and brought to the front on the next call.
 */
#include "engine/sources/MMACMSup.h"

#include <cstring>
#include <new>

#include "engine/sources/MMACM.h"

namespace {

// Routes are at most: codec -> PCM -> PCM (other bits) -> PCM. The bound only
// guards against a driver that keeps suggesting formats that lead nowhere.
constexpr int kMaxRouteDepth = 6;
// Room behind a destination buffer for the next stage's carry (a partial PCM
// frame, at most a few bytes) so that moving new bytes up never overlaps it.
constexpr uint32_t kCarryRoom = 256;

bool IsPcm(const WAVEFORMATEX* f) { return f->wFormatTag == WAVE_FORMAT_PCM; }

// Only asks whether such a stage could be opened; with the query flag no stream handle is created,
// so nothing needs closing.
bool QueryOpen(const WAVEFORMATEX* src, const WAVEFORMATEX* dst, bool realTime) {
  uint32_t flags = ACM_STREAMOPENF_QUERY;
  if (!realTime) flags |= ACM_STREAMOPENF_NONREALTIME;
  return acmStreamOpen(nullptr, nullptr, src, dst, nullptr, 0, 0, flags) == MMSYSERR_NOERROR;
}

bool Suggest(const WAVEFORMATEX* src, WAVEFORMATEX& dst, uint32_t flags) {
  return acmFormatSuggest(nullptr, src, &dst, sizeof(WAVEFORMATEX), flags) == MMSYSERR_NOERROR;
}

// The intermediate format M between source and destination when no direct
// stage exists; false when there is none.
bool FindIntermediate(const WAVEFORMATEX* source, const WAVEFORMATEX* destination, bool realTime,
                      WAVEFORMATEX& m) {
  m = WAVEFORMATEX{};
  // A PCM source that already has the destination's channels and rate gets no intermediate.
  // Otherwise the driver is asked for PCM with the destination's channels and rate, at a sample
  // size of its choosing.
  if (IsPcm(source)) {
    if (destination->nChannels == source->nChannels && destination->nSamplesPerSec == source->nSamplesPerSec)
      return false;
    m.wFormatTag = WAVE_FORMAT_PCM;
    m.nChannels = destination->nChannels;
    m.nSamplesPerSec = destination->nSamplesPerSec;
    if (!Suggest(source, m, ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC)) return false;
    if (!QueryOpen(&m, destination, realTime)) {
      // Example: if the suggestion was 16-bit and it cannot be opened to the destination, M
      // becomes 8-bit and is suggested again with the bits fixed; this second result is not
      // queried here, because the caller's recursion queries M to the destination.
      m.wBitsPerSample = m.wBitsPerSample == 16 ? 8 : 16;
      if (!Suggest(source, m,
                   ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC |
                       ACM_FORMATSUGGESTF_WBITSPERSAMPLE))
        return false;
    }
    return true;
  }
  // A non-PCM source is first tried against PCM at the destination's channels and rate; failing
  // that, any PCM format the driver suggests is taken.
  m.wFormatTag = WAVE_FORMAT_PCM;
  m.nChannels = destination->nChannels;
  m.nSamplesPerSec = destination->nSamplesPerSec;
  if (Suggest(source, m,
              ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC))
    return true;
  m = WAVEFORMATEX{};
  m.wFormatTag = WAVE_FORMAT_PCM;
  return Suggest(source, m, ACM_FORMATSUGGESTF_WFORMATTAG);
}

bool CanConvertAt(const WAVEFORMATEX* source, const WAVEFORMATEX* destination, bool realTime, int depth) {
  // Equal formats count as convertible here, although BuildPath refuses them. Each level of
  // recursion adds one stage, and after kMaxRouteDepth levels the route is given up.
  if (!FormatsDiffer(source, destination)) return true;
  if (QueryOpen(source, destination, realTime)) return true;
  if (depth >= kMaxRouteDepth) return false;
  WAVEFORMATEX m;
  if (!FindIntermediate(source, destination, realTime, m)) return false;
  if (!QueryOpen(source, &m, realTime)) return false;
  // When M already equals the destination, the single stage from source to M is the whole route.
  if (FormatsDiffer(&m, destination)) return CanConvertAt(&m, destination, realTime, depth + 1);
  return true;
}

uint8_t* NewZeroed(uint32_t n, std::unique_ptr<uint8_t[]>& owner) {
  // A request for zero bytes still allocates one, so a null result can only mean the allocation
  // failed; the bytes are zeroed.
  owner.reset(new (std::nothrow) uint8_t[n ? n : 1]());
  return owner.get();
}

bool AddStage(TMMConversionStream& s, const WAVEFORMATEX* src, const WAVEFORMATEX* dst, bool realTime,
              uint8_t* userBuffer) {
  auto stage = std::make_unique<TMMConversionStage>();
  uint32_t flags = realTime ? 0 : ACM_STREAMOPENF_NONREALTIME;
  if (acmStreamOpen(&stage->Stream, nullptr, src, dst, nullptr, 0, 0, flags) != MMSYSERR_NOERROR) return false;
  // Once the stage's stream is open, every later failure must close it; the stage object itself is
  // freed by its unique_ptr.
  auto fail = [&] {
    acmStreamClose(stage->Stream, 0);
    return false;
  };
  if (s.Stages.empty()) {
    // The first stage always works in a buffer of its own, 4 chunks long, so a
    // carry fits beside a full chunk; a user buffer is copied in per chunk.
    stage->SourceCapacity = 4 * s.Chunk;
    // Example: a Chunk of 4096 gives a 16384-byte buffer, of which 4096 bytes are offered per
    // conversion.
    stage->SourceBuffer = NewZeroed(stage->SourceCapacity, stage->OwnSource);
    if (!stage->SourceBuffer) return fail();
    stage->SourceSize = s.Chunk;
    // With a user buffer, the caller writes there and RunStages copies each chunk into this
    // stage's own buffer.
    s.SourceBuffer = userBuffer ? userBuffer : stage->SourceBuffer;
    s.OwnsSource = userBuffer == nullptr;
  } else {
    TMMConversionStage& prev = *s.Stages.back();
    // A later stage reads the previous destination in place, so its source capacity is that
    // destination's size plus kCarryRoom.
    stage->SourceBuffer = prev.Destination.get();
    stage->SourceSize = prev.DestinationSize;
    stage->SourceCapacity = prev.DestinationCapacity;
  }
  uint32_t dstSize = 0;
  // The destination is sized for the largest output of SourceSize bytes; a size of zero could hold
  // nothing, so it fails the stage.
  if (acmStreamSize(stage->Stream, stage->SourceSize, &dstSize, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
      dstSize == 0)
    return fail();
  stage->DestinationSize = dstSize;
  stage->DestinationCapacity = dstSize + kCarryRoom;
  if (!NewZeroed(stage->DestinationCapacity, stage->Destination)) return fail();

  ACMSTREAMHEADER& h = stage->Header;
  h = ACMSTREAMHEADER{};
  h.cbStruct = sizeof(ACMSTREAMHEADER);
  h.pbSrc = stage->SourceBuffer;
  // Prepared with the whole physical source: carry plus a chunk may exceed
  // the nominal source size.
  h.cbSrcLength = stage->SourceCapacity;
  // The prepared lengths are kept in the user fields because RunStages changes cbSrcLength and
  // cbDstLength on every call; CloseConversionStream restores them before unpreparing.
  h.dwSrcUser = stage->SourceCapacity;
  h.pbDst = stage->Destination.get();
  h.cbDstLength = stage->DestinationSize;
  h.dwDstUser = stage->DestinationSize;
  if (acmStreamPrepareHeader(stage->Stream, &h, 0) != MMSYSERR_NOERROR) return fail();
  stage->Prepared = true;
  // Each added stage overwrites these, so after the last one they describe the final destination.
  s.OutputBuffer = stage->Destination.get();
  s.OutputSize = stage->DestinationSize;
  s.Stages.push_back(std::move(stage));
  return true;
}

bool BuildPath(TMMConversionStream& s, const WAVEFORMATEX* source, const WAVEFORMATEX* destination,
               bool realTime, uint8_t* userBuffer, int depth) {
  // Equal formats need no stage, and a stream without stages is never returned.
  if (!FormatsDiffer(source, destination)) return false;
  // userBuffer goes only to the first stage added; the recursion passes null.
  if (QueryOpen(source, destination, realTime)) return AddStage(s, source, destination, realTime, userBuffer);
  if (depth >= kMaxRouteDepth) return false;
  WAVEFORMATEX m;
  if (!FindIntermediate(source, destination, realTime, m)) return false;
  if (!QueryOpen(source, &m, realTime)) return false;
  if (!AddStage(s, source, &m, realTime, userBuffer)) return false;
  if (FormatsDiffer(&m, destination)) return BuildPath(s, &m, destination, realTime, nullptr, depth + 1);
  return true;
}

int32_t RunStages(PMMConversionStream s, int32_t n, uint32_t convertFlags, bool markStarved) {
  if (s == nullptr || s->Stages.empty()) return -1;
  // n is clamped to 0 .. Chunk: with a Chunk of 4096, n = -5 converts nothing new and n = 10000
  // converts 4096.
  uint32_t m = n < 0 ? 0 : (uint32_t(n) > s->Chunk ? s->Chunk : uint32_t(n));
  s->LeftoverPending = false;
  s->Starved = false;
  TMMConversionStage& first = *s->Stages.front();
  // Source placed in a user buffer is first copied into the first stage's own buffer, which has
  // room for the carry.
  if (m > 0 && s->SourceBuffer != first.SourceBuffer) std::memmove(first.SourceBuffer, s->SourceBuffer, m);
  for (auto& sp : s->Stages) {
    TMMConversionStage& st = *sp;
    const uint32_t c = st.Carry;
    // New bytes move up behind the carry, which waits at the buffer's end;
    // both must fit without overlapping.
    if (uint64_t(m) + 2ull * c > st.SourceCapacity) return -1;
    // The new bytes must be shifted up by the carry length before the carry is copied from the
    // buffer's end into the gap at the front; the other order would overwrite the first new bytes.
    // Example: with capacity 16384, carry 4 and 4096 new bytes, the new bytes move to 4..4100 and
    // the carry comes from 16380..16384.
    if (c > 0) {
      std::memmove(st.SourceBuffer + c, st.SourceBuffer, m);
      std::memmove(st.SourceBuffer, st.SourceBuffer + st.SourceCapacity - c, c);
    }
    ACMSTREAMHEADER& h = st.Header;
    h.cbSrcLength = m + c;
    h.cbSrcLengthUsed = 0;
    h.cbDstLength = st.DestinationSize;
    h.cbDstLengthUsed = 0;
    if (acmStreamConvert(st.Stream, &h, convertFlags) != MMSYSERR_NOERROR) return -1;
    // Streams of this codec manager are synchronous: done is already set.
    while (!(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE)) {
    }
    const uint32_t total = m + c;
    // The reported counts are clamped to what was offered and to what the destination can hold.
    const uint32_t used = h.cbSrcLengthUsed > total ? total : h.cbSrcLengthUsed;
    const uint32_t made = h.cbDstLengthUsed > st.DestinationSize ? st.DestinationSize : h.cbDstLengthUsed;
    // Bytes the codec left unused become the carry and are parked at the buffer's end, which
    // leaves the front free for the next input. Example: 4100 offered and 4096 used leave 4 bytes
    // at 16380..16384.
    st.Carry = total - used;
    if (st.Carry > 0) {
      std::memmove(st.SourceBuffer + st.SourceCapacity - st.Carry, st.SourceBuffer + used, st.Carry);
      s->LeftoverPending = true;
    }
    // Starved is set when any stage consumed bytes but produced none; only ConvertChunk asks for
    // it.
    if (markStarved && used > 0 && made == 0) s->Starved = true;
    // This stage's output already lies at the start of the next stage's source buffer, so only its
    // length is passed on.
    m = made;
  }
  // The result is the last stage's output, and ReadPosition 0 marks all of it as not yet taken.
  s->OutputLength = int32_t(m);
  s->ReadPosition = 0;
  return int32_t(m);
}

}  // namespace

bool FormatsDiffer(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
  // A missing format counts as not differing, so callers treat it like an equal one.
  if (a == nullptr || b == nullptr) return false;
  return a->wFormatTag != b->wFormatTag || a->wBitsPerSample != b->wBitsPerSample ||
         a->nChannels != b->nChannels || a->nSamplesPerSec != b->nSamplesPerSec;
}

WAVEFORMATEX SuggestPCMFormat(const WAVEFORMATEX* source) {
  WAVEFORMATEX none{};
  if (source == nullptr) return none;
  // A PCM source is its own suggestion, with cbSize cleared.
  if (IsPcm(source)) {
    WAVEFORMATEX copy = *source;
    copy.cbSize = 0;
    return copy;
  }
  if (!AcmUsable()) return none;
  WAVEFORMATEX m{};
  m.wFormatTag = WAVE_FORMAT_PCM;
  // The driver chooses every field except the tag, and the result counts only if a real-time stage
  // to it can be opened.
  if (!Suggest(source, m, ACM_FORMATSUGGESTF_WFORMATTAG)) return none;
  if (!QueryOpen(source, &m, true)) return none;
  return m;
}

bool CanConvert(const WAVEFORMATEX* source, const WAVEFORMATEX* destination, bool realTime) {
  if (!AcmUsable() || source == nullptr || destination == nullptr) return false;
  return CanConvertAt(source, destination, realTime, 0);
}

PMMConversionStream OpenConversionStream(const WAVEFORMATEX* source, const WAVEFORMATEX* destination,
                                         uint8_t* sourceBuffer, bool realTime, uint32_t chunkSize) {
  if (!AcmUsable() || source == nullptr || destination == nullptr) return nullptr;
  auto* s = new (std::nothrow) TMMConversionStream;
  if (s == nullptr) return nullptr;
  const uint32_t ba = source->nBlockAlign ? source->nBlockAlign : 1;
  // A chunk smaller than one block could never be converted: take one block.
  s->Chunk = ba * (chunkSize / ba);
  if (s->Chunk == 0) s->Chunk = ba;
  // A failed build may already have opened some stages; closing releases them.
  if (!BuildPath(*s, source, destination, realTime, sourceBuffer, 0)) {
    CloseConversionStream(s);
    return nullptr;
  }
  return s;
}

int32_t ConvertChunk(PMMConversionStream stream, int32_t n) {
  // The block-align flag makes each codec convert only whole source blocks, and the rest stays as
  // carry.
  return RunStages(stream, n, ACM_STREAMCONVERTF_BLOCKALIGN, true);
}

int32_t FlushConversionStream(PMMConversionStream stream, int32_t n) {
  // The end flag lets each codec convert partial blocks and give out the data it holds.
  return RunStages(stream, n, ACM_STREAMCONVERTF_END, false);
}

void ResetConversionStream(PMMConversionStream stream) {
  if (stream == nullptr) return;
  // Setting ReadPosition to OutputLength leaves no output to take.
  stream->ReadPosition = stream->OutputLength;
  stream->LeftoverPending = false;
  stream->Starved = false;
  for (auto& sp : stream->Stages) {
    TMMConversionStage& st = *sp;
    st.Carry = 0;
    st.Header.cbSrcLength = 0;
    st.Header.cbDstLength = st.DestinationSize;
    // A conversion with no source and both the start and end flags clears each codec's state; its
    // result is ignored.
    acmStreamConvert(st.Stream, &st.Header, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
  }
}

void CloseConversionStream(PMMConversionStream stream) {
  if (stream == nullptr) return;
  // Stages are torn down from the last to the first.
  while (!stream->Stages.empty()) {
    TMMConversionStage& st = *stream->Stages.back();
    if (st.Prepared) {
      // The prepared lengths are restored because RunStages changed them.
      st.Header.cbSrcLength = uint32_t(st.Header.dwSrcUser);
      st.Header.cbDstLength = uint32_t(st.Header.dwDstUser);
      acmStreamUnprepareHeader(st.Stream, &st.Header, 0);
      st.Prepared = false;
    }
    acmStreamClose(st.Stream, 0);
    stream->Stages.pop_back();
  }
  delete stream;
}
