/*
 * Mixes the inputs connected to kMixerPorts ports into 16-bit stereo at m_sampleRate. On each
 * BufferLoad every port is pulled into its own buffer of m_capacity bytes. A port's input chain is
 * opened on its first pull, and a port whose input format differs is read through a conversion
 * stream. The ports that gave data are then mixed with the gain pair into the caller's buffer.
 * ChainOpen allocates the port buffers, mix list and accumulator; ChainStart resets the ports and
 * starts mixing; ChainStop and ChainClose close every port, stopping and closing its input chain.
 * The lock serialises PullPort against ChainStop. OnOpenPort and OnClosePort bracket a port's
 * delivery.
 */
#include "engine/processing/MMWMixer.h"

#include <algorithm>
#include <cstring>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "platform/ThreadRole.h"

namespace {

const std::string kOutput = "Output";

// Port names count from 1: port 0 is Input1, port 3 is Input4.
std::string PortName(int32_t i) { return "Input" + std::to_string(i + 1); }

// Converted output needs this many chunks in a row without a byte before the
// port counts as not convertible.
constexpr int kMaxEmptyConversions = 5;
}  // namespace

TMMWaveMixer::TMMWaveMixer(TMMComponent* owner)
    : TMMDSPComponent(owner) {
  // The format is announced at once, so the mixer has a 16-bit stereo format before any rate is
  // set.
  RebuildFormat();
}

TMMWaveMixer::~TMMWaveMixer() {
  MarkDestroying();
  // Closing walks the input chains and calls into other components, so anything they raise is
  // caught here.
  try {
    if (m_mixOpened) {
      m_mixOpened = false;
      CloseAllPorts();
    }
  } catch (...) {
    // The input chains are going away with the mixer; nothing to report to.
  }
  FreeWorkingState();
  // Each port is detached in its own try, so one failing partner does not keep the other ports
  // linked.
  for (int32_t i = 0; i < kMixerPorts; ++i) {
    try {
      SetInputs(i, nullptr);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------
// Properties

void TMMWaveMixer::RebuildFormat() {
  WAVEFORMATEX f{};
  // Every frame is therefore 4 bytes, which the byte-to-frame divisions by 4 in BufferLoad and
  // PullPort rely on.
  MakePCMFormat(f, 16, 2, static_cast<uint32_t>(m_sampleRate));
  TMMDSPComponent::SetWaveFormat(&f);
}

void TMMWaveMixer::SetSampleRate(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetSampleRate");
  if (value == m_sampleRate) return;
  // For example, 4000 is stored as 8000 and 192000 as 100000; the format is rebuilt with the
  // clamped rate.
  m_sampleRate = Clamp<int32_t>(value, 8000, 100000);
  RebuildFormat();
}

void TMMWaveMixer::SetVolume(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetVolume");
  if (value == m_volume) return;
  // Stored as given, without a clamp; the gain pair is republished for the mix thread.
  m_volume = value;
  m_gains.Set(m_volume, m_panning);
}

void TMMWaveMixer::SetPanning(int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetPanning");
  if (value == m_panning) return;
  m_panning = value;
  m_gains.Set(m_volume, m_panning);
}

int32_t TMMWaveMixer::LeftGain() const {
  return m_gains.Left();
}

int32_t TMMWaveMixer::RightGain() const {
  return m_gains.Right();
}

int64_t TMMWaveMixer::TimeToSamplesValue(int64_t value) const {
  // Without a format, both conversions give 0.
  return WaveFormat() ? TimeToSamples(WaveFormat(), value, m_timeFormat) : 0;
}

int64_t TMMWaveMixer::SamplesToTimeValue(int64_t samples) const {
  return WaveFormat() ? SamplesToTime(WaveFormat(), samples, m_timeFormat) : 0;
}

int64_t TMMWaveMixer::Position() const { return SamplesToTimeValue(m_position.load(std::memory_order_relaxed)); }

bool TMMWaveMixer::PortFinished(int32_t port) const {
  // Acquire loads, so another thread sees the closed flag that ClosePort sets on the fill thread.
  return port >= 0 && port < kMixerPorts && m_ports[port].closed.load(std::memory_order_acquire);
}

int64_t TMMWaveMixer::PortConsumed(int32_t port) const {
  return port >= 0 && port < kMixerPorts ? m_ports[port].consumed.load(std::memory_order_acquire) : 0;
}

bool TMMWaveMixer::Idle() const {
  // Not started counts as busy. Once started, the mixer is idle when every connected port has
  // closed, and at once when no port is connected.
  if (!m_mixStarted.load(std::memory_order_acquire)) return false;
  for (const Port& p : m_ports)
    if (p.input && !p.closed.load(std::memory_order_acquire)) return false;
  return true;
}

bool TMMWaveMixer::Loop(int32_t port) const {
  return port >= 0 && port < kMixerPorts && m_ports[port].input && m_ports[port].loop;
}

void TMMWaveMixer::SetLoop(int32_t port, bool value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetLoop");
  if (port < 0 || port >= kMixerPorts) return;
  Port& p = m_ports[port];
  if (p.loop == value) return;
  p.loop = value;
  // A change restarts the loop count. While open, the port's flags are cleared, so PullPort opens
  // it again even after it finished.
  p.loopsLeft = p.loopCount;
  if (m_mixOpened) {
    p.finished = false;
    p.closed = false;
  }
}

int32_t TMMWaveMixer::LoopCount(int32_t port) const {
  return port >= 0 && port < kMixerPorts && m_ports[port].input ? m_ports[port].loopCount : 0;
}

void TMMWaveMixer::SetLoopCount(int32_t port, int32_t value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetLoopCount");
  if (port < 0 || port >= kMixerPorts) return;
  Port& p = m_ports[port];
  // The count is kept in 16 bits: 65537 becomes 1 and -1 becomes 65535.
  const auto v = static_cast<uint16_t>(value);
  if (p.loopCount == v) return;
  p.loopCount = v;
  p.loopsLeft = v;
}

// ---------------------------------------------------------------------------
// Links

TMMDSPComponent* TMMWaveMixer::Inputs(int32_t port) const {
  return port >= 0 && port < kMixerPorts ? m_ports[port].input : nullptr;
}

bool TMMWaveMixer::CanConnectPort(int32_t port, TMMDSPComponent* value) {
  // The candidate needs an Output link, must not be this mixer and must not sit on another port.
  // The mixer's own output, when there is one, must accept it too.
  if (!value || value == this || !value->HasLinkProperty(kOutput)) return false;
  for (int32_t i = 0; i < kMixerPorts; ++i)
    if (i != port && m_ports[i].input == value) return false;
  TMMDSPComponent* out = Output();
  return out ? out->CanConnectInput(value) : true;
}

void TMMWaveMixer::SetInputs(int32_t port, TMMDSPComponent* value) {
  CUEWELL_ASSERT_MAIN_THREAD("TMMWaveMixer::SetInputs");
  if (port < 0 || port >= kMixerPorts) return;
  Port& p = m_ports[port];
  // Reconnecting the same input, or offering a refused one, changes nothing.
  if (value == p.input || (value && !CanConnectPort(port, value))) return;
  // The old chain is stopped and closed before it is unlinked, while it can still be reached
  // through the port.
  ClosePort(port);
  if (p.input) {
    NotifyLinkChange(this, false, PortName(port));
    p.input = nullptr;
    p.mixer = nullptr;
    SetInputLink(nullptr, std::string());
  }
  if (!value) return;
  NotifyLinkChange(value, true, kOutput);
  p.input = value;
  p.mixer = dynamic_cast<TMMWaveMixer*>(value);
  SetInputLink(nullptr, kOutput);
  value->SetOutputLink(this, PortName(port));
  // Flags are cleared here only once the mix has advanced, so a port connected mid-run is opened
  // on the next pull.
  if (m_mixOpened && m_position.load() > 0) {
    p.finished = false;
    p.closed = false;
  }
}

void TMMWaveMixer::LinkChanging(TMMDSPComponent* partner, bool outputSide, const std::string& propertyName) {
  // Acts only when the partner's link under this mixer's input link name still points here; every
  // port holding that partner is then closed and emptied.
  if (outputSide && partner && InputLinkName() == propertyName && partner->LinkProperty(propertyName) == this) {
    for (int32_t i = 0; i < kMixerPorts; ++i) {
      if (m_ports[i].input != partner) continue;
      ClosePort(i);
      m_ports[i].input = nullptr;
      m_ports[i].mixer = nullptr;
    }
  }
  TMMDSPComponent::LinkChanging(partner, outputSide, propertyName);
}

bool TMMWaveMixer::CanConnectOutput(TMMDSPComponent* component) {
  // The output needs an Input link, and every connected input must accept it as well.
  if (!component || component == this || !component->HasLinkProperty("Input")) return false;
  for (const Port& p : m_ports)
    if (p.input && !p.input->CanConnectOutput(component)) return false;
  return true;
}

bool TMMWaveMixer::HasLinkProperty(const std::string& name) const {
  if (name == kOutput) return true;
  for (int32_t i = 0; i < kMixerPorts; ++i)
    if (name == PortName(i)) return true;
  return false;
}

TMMDSPComponent* TMMWaveMixer::LinkProperty(const std::string& name) const {
  for (int32_t i = 0; i < kMixerPorts; ++i)
    if (name == PortName(i)) return m_ports[i].input;
  return TMMDSPComponent::LinkProperty(name);
}

void TMMWaveMixer::Notification(TMMComponent* component, TOperation operation) {
  TMMDSPComponent::Notification(component, operation);
  if (operation != opRemove || !component) return;
  // A component being removed is detached from any port that holds it.
  for (int32_t i = 0; i < kMixerPorts; ++i)
    if (m_ports[i].input && static_cast<TMMComponent*>(m_ports[i].input) == component) SetInputs(i, nullptr);
}

// ---------------------------------------------------------------------------
// Format and states

void TMMWaveMixer::SetWaveFormat(const WAVEFORMATEX* value) {
  if (value && !IsProcessablePCM(value)) throw EMMWaveMixerError(EngineMessage(msgInvalidWaveFormat));
  if (!value) {
    TMMDSPComponent::SetWaveFormat(nullptr);
    return;
  }
  // The mixer delivers 16-bit stereo whatever it is given: only the rate is
  // taken, and its own record is announced.
  const int32_t rate = static_cast<int32_t>(value->nSamplesPerSec);
  // A new rate, or no held format, rebuilds the format from the clamped rate. Anything else
  // re-announces the held format unchanged.
  if (rate != m_sampleRate || !WaveFormat()) {
    m_sampleRate = Clamp<int32_t>(rate, 8000, 100000);
    RebuildFormat();
  } else {
    TMMDSPComponent::SetWaveFormat(WaveFormat());  // announce the held record again
  }
}

void TMMWaveMixer::ChainOpen() {
  TMMDSPComponent::ChainOpen();
  // A second open keeps the working state already allocated.
  if (m_mixOpened) return;
  // The capacity is at least 65536 bytes, rounded down to whole 4-byte frames: a BufferSize of
  // 70001 gives 70000.
  m_capacity = static_cast<uint32_t>(std::max<int32_t>(65536, BufferSize()));
  m_capacity -= m_capacity % 4;
  for (Port& p : m_ports) {
    // Capacity / 2 samples of 16 bits each fill exactly capacity bytes.
    p.buffer = std::make_unique_for_overwrite<int16_t[]>(m_capacity / 2);
    p.valid = 0;
  }
  m_mixList = CreateMixList(kMixerPorts);
  // One 32-bit sum per 16-bit sample, so adding several ports cannot wrap before the mix step.
  m_accumulator = std::make_unique_for_overwrite<int32_t[]>(m_capacity / 2);
  m_mixStarted = false;
  m_mixOpened = true;
}

void TMMWaveMixer::FreeWorkingState() {
  for (Port& p : m_ports) {
    p.buffer.reset();
    p.valid = 0;
  }
  if (m_mixList) FreeMixList(m_mixList);
  m_accumulator.reset();
  m_capacity = 0;
}

void TMMWaveMixer::ChainClose() {
  if (m_mixOpened) {
    m_mixOpened = false;
    CloseAllPorts();
    FreeWorkingState();
  }
  TMMDSPComponent::ChainClose();
}

void TMMWaveMixer::ChainStart() {
  TMMDSPComponent::ChainStart();
  // Reset runs before the start flag is set, so the first pull finds every port with cleared flags
  // and position 0.
  Reset();
  if (m_mixOpened) m_mixStarted = true;
}

void TMMWaveMixer::ChainStop() {
  if (m_mixStarted) {
    // Under the lock, so a PullPort already in progress completes before its ports are closed.
    TMMLock lock(m_lock);
    m_mixStarted = false;
    CloseAllPorts();
  }
  TMMDSPComponent::ChainStop();
}

void TMMWaveMixer::ChainReset() {
  Reset();
  TMMDSPComponent::ChainReset();
}

void TMMWaveMixer::Reset() {
  if (!m_mixOpened) return;
  CloseAllPorts();
  m_position = 0;
  for (Port& p : m_ports) {
    p.finished = false;
    p.closed = false;
    // Every start counts the loops anew.
    p.loopsLeft = p.loopCount;
  }
}

// ---------------------------------------------------------------------------
// Ports

void TMMWaveMixer::WalkInputChain(TMMDSPComponent* input, bool open) {
  TMMDSPComponent* top = input;
  // Climb to the head of the input chain, stopping after 10000 steps.
  for (int guard = 0; top->Input() && guard < 10000; ++guard) top = top->Input();
  for (TMMDSPComponent* c = top; c && c != this; c = c->Output()) {
    // Sound components on the chain are left alone; only the other stages are opened and started,
    // or stopped and closed, in order from the head towards the mixer.
    if (dynamic_cast<TMMCustomSoundComponent*>(c)) continue;
    if (open) {
      c->SetBufferSize(BufferSize());
      c->ChainOpen();
      c->ChainStart();
    } else {
      c->ChainStop();
      c->ChainClose();
    }
  }
}

void TMMWaveMixer::OpenPort(int32_t i) {
  Port& p = m_ports[i];
  if (!p.input) return;
  // A fresh open clears every per-run flag and drops any stream left from the previous run.
  p.consumed = 0;
  p.finished = false;
  p.closed = false;
  p.converting = false;
  p.conversionReady = false;
  p.flushed = false;
  CloseConversionStream(p.stream);
  p.stream = nullptr;
  const WAVEFORMATEX* in = p.input->WaveFormat();
  // Differing formats need a stream with chunks of at most 8192 bytes. If none can be opened, the
  // port closes and stays closed until its flags are cleared.
  if (FormatsDiffer(in, WaveFormat())) {
    p.converting = true;
    if (CanConvert(in, WaveFormat(), true))
      p.stream = OpenConversionStream(in, WaveFormat(), nullptr, true, std::min<uint32_t>(8192, m_capacity));
    p.conversionReady = p.stream != nullptr;
    if (!p.conversionReady) {
      ClosePort(i);
      return;
    }
  }
  WalkInputChain(p.input, true);
}

void TMMWaveMixer::ClosePort(int32_t i) {
  Port& p = m_ports[i];
  if (!p.input) return;
  // The flags are set before the chain is walked, so a port stays closed even if a stage's close
  // call raises.
  p.finished = true;
  p.closed = true;
  WalkInputChain(p.input, false);
  CloseConversionStream(p.stream);
  p.stream = nullptr;
  p.conversionReady = false;
  // OnClosePort fires only for a port that OnOpenPort announced.
  if (p.announced) {
    p.announced = false;
    if (OnClosePort) OnClosePort(this, i);
  }
}

void TMMWaveMixer::CloseAllPorts() {
  for (int32_t i = 0; i < kMixerPorts; ++i) ClosePort(i);
}

int32_t TMMWaveMixer::LoadInput(int32_t i, char* data, uint32_t length, bool& more) {
  Port& p = m_ports[i];
  // The shared header is zeroed for each load, so no loop flag or count from another port's load
  // carries over.
  std::memset(&m_scratch, 0, sizeof(m_scratch));
  m_scratch.wh.lpData = data;
  m_scratch.wh.dwBufferLength = length;
  if (p.loop) {
    m_scratch.Looping = MMTrue;
    m_scratch.LoopCount = p.loopCount;
    m_scratch.LoopsLeft = p.loopsLeft;
    m_scratch.Looped = 0;
  }
  more = false;
  p.input->BufferLoad(&m_scratch.wh, more);
  // The input counts down the loops, and its count is kept for the next load.
  if (p.loop) p.loopsLeft = m_scratch.LoopsLeft;
  // An input may not claim more than it was offered.
  return static_cast<int32_t>(std::min(m_scratch.wh.dwBytesRecorded, length));
}

int32_t TMMWaveMixer::ReadPort(int32_t i, char* target, int32_t want) {
  Port& p = m_ports[i];
  if (p.converting) return ReadPortConverted(i, target, want);
  if (p.finished) return 0;
  // The input is asked once per buffer, and once more after each wrap to its
  // loop start, so that a looping source plays on without a gap.
  int32_t total = 0;
  // Up to 64 loads per buffer: it stops when the buffer is full, when the input gives nothing or
  // says no more follows (the port is then finished), or when a load did not wrap to the loop
  // start.
  for (int pass = 0; pass < 64 && total < want; ++pass) {
    bool more = false;
    const int32_t n = LoadInput(i, target + total, static_cast<uint32_t>(want - total), more);
    if (n > 0) total += n;
    if (!more || n <= 0) {
      p.finished = true;
      break;
    }
    // A port is announced once, on its first load that both delivered bytes and said more follows.
    if (!p.announced) {
      p.announced = true;
      if (OnOpenPort) OnOpenPort(this, i);
    }
    if (!m_scratch.Looped) break;
  }
  return total;
}

int32_t TMMWaveMixer::ReadPortConverted(int32_t i, char* target, int32_t want) {
  Port& p = m_ports[i];
  PMMConversionStream s = p.stream;
  if (!s || !p.conversionReady) {
    p.finished = true;
    return 0;
  }
  int32_t moved = 0;
  int empty = 0;
  for (;;) {
    // Output left from an earlier conversion is handed out before anything new is loaded.
    const int32_t avail = std::max(s->OutputLength - s->ReadPosition, 0);
    const int32_t k = std::min(avail, want);
    if (k > 0) {
      std::memcpy(target + moved, s->OutputBuffer + s->ReadPosition, static_cast<size_t>(k));
      s->ReadPosition += k;
      moved += k;
      want -= k;
    }
    if (want <= 0) return moved;
    if (p.finished) {
      // The input has ended: the stages give out what they still hold (the
      // resampler's last frames) before the port counts as exhausted.
      if (p.flushed) return moved;
      // A result of 0 means the stream has nothing left. A negative result also marks the
      // conversion as unusable.
      const int32_t r = FlushConversionStream(s, 0);
      if (r <= 0) {
        p.flushed = true;
        if (r < 0) p.conversionReady = false;
        return moved;
      }
      continue;
    }
    bool more = false;
    const int32_t n = LoadInput(i, reinterpret_cast<char*>(s->SourceBuffer), s->Chunk, more);
    // The input's end marks the port finished, but its last bytes are still converted below.
    if (!more || n <= 0) p.finished = true;
    if (n <= 0) continue;
    const int32_t r = ConvertChunk(s, n);
    // A failed conversion, or 5 chunks in a row with no output while the input continues, ends the
    // port for good with no flush.
    if (r < 0 || (r == 0 && !p.finished && ++empty >= kMaxEmptyConversions)) {
      p.conversionReady = false;
      p.finished = true;
      p.flushed = true;
      return moved;
    }
    if (r > 0) empty = 0;
    if (!p.announced) {
      p.announced = true;
      if (OnOpenPort) OnOpenPort(this, i);
    }
  }
}

void TMMWaveMixer::PullPort(int32_t i, uint32_t bytes) {
  {
    TMMLock lock(m_lock);
    Port& p = m_ports[i];
    // Outside a running mix, no port contributes anything.
    if (!m_mixStarted || !m_mixOpened) {
      p.valid = 0;
      return;
    }
    char* target = reinterpret_cast<char*>(p.buffer.get());
    uint32_t written = 0;
    if (p.input) {
      // A port is opened lazily on its first pull, unless it has already finished.
      if (!p.input->Opened() && !p.finished) OpenPort(i);
      // Skipping an idle nested mixer still moves its position by the frames of this buffer: 65536
      // bytes move it 16384 frames.
      if (p.mixer && p.input->Opened() && p.mixer->Idle()) {
        // Its silence adds nothing: not pulled, not mixed; its frames count.
        p.mixer->m_position.fetch_add(bytes / 4, std::memory_order_relaxed);
        p.valid = 0;
        return;
      }
      if (p.input && p.input->Opened()) {
        const int32_t n = ReadPort(i, target, static_cast<int32_t>(bytes));
        if (n > 0) {
          written += static_cast<uint32_t>(n);
          p.consumed.fetch_add(n / 4, std::memory_order_acq_rel);
        }
        // A converting port closes only once its flushed output has been read out, or once its
        // conversion has failed.
        const bool drained =
            !p.stream || (p.flushed && p.stream->ReadPosition >= p.stream->OutputLength) || !p.conversionReady;
        if (p.finished && drained) ClosePort(i);
      }
      // A short read is padded with silence to a full buffer. A port that gave nothing keeps valid
      // at 0 and is left out of the mix.
      if (written > 0 && written < bytes) {
        std::memset(target + written, 0, bytes - written);
        written = bytes;
      }
    }
    p.valid = written;
  }
}

void TMMWaveMixer::BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) {
  if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
  uint32_t length = lpWaveHdr->dwBufferLength;
  // The port buffers hold C bytes; a caller offering more gets C.
  if (m_mixOpened && length > m_capacity) length = m_capacity;
  // Rounded down to whole frames: 1001 bytes give 250 frames, that is 1000 bytes.
  const uint32_t frames = length / 4;
  const uint32_t bytes = frames * 4;
  if (m_mixOpened && m_mixStarted) {
    for (int32_t i = 0; i < kMixerPorts; ++i) PullPort(i, bytes);
    int32_t count = 0;
    for (Port& p : m_ports) {
      if (p.valid > 0) m_mixList->Buffers[count++] = p.buffer.get();
    }
    m_gains.Get(m_mixList->LeftGain, m_mixList->RightGain);
    PcmMixStereo16(bytes, count, m_mixList, m_accumulator.get(), reinterpret_cast<int16_t*>(lpWaveHdr->lpData));
  }
  // The length and position advance even while mixing is not started, and MoreBuffers is always
  // true: the mixer never ends its own output.
  lpWaveHdr->dwBytesRecorded = bytes;
  m_position.fetch_add(frames, std::memory_order_relaxed);
  MoreBuffers = true;
}
