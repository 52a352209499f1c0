#include "player/Player.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMACMSup.h"
#include "engine/sources/MMAVFile.h"
#include "engine/sources/MMAudio.h"
#include "engine/sources/MMMPEG.h"
#include "platform/FileCheck.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"

namespace cuewell::player {

namespace cp = cuewell::platform;

namespace {

constexpr uint32_t kCartEndedMessage = 1;

int SubMixerOf(int slot) { return (slot - 1) / 4 + 1; }
int PortOf(int slot) { return (slot - 1) % 4; }

// Fill thread: the chain's data ends once the playing slot's port has
// delivered everything (the mixers would go on with silence).
class TCartEnd : public TMMDSPComponent {
 public:
  explicit TCartEnd(TMMComponent* owner) : TMMDSPComponent(owner) {}
  // Main thread, while the output is closed.
  void Follow(const TMMWaveMixer* sub, int port) {
    m_port.store(port, std::memory_order_relaxed);
    m_sub.store(sub, std::memory_order_release);
  }
  void BufferLoad(PWaveHdr lpWaveHdr, bool& MoreBuffers) override {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    const TMMWaveMixer* sub = m_sub.load(std::memory_order_acquire);
    if (sub && sub->PortFinished(m_port.load(std::memory_order_relaxed))) MoreBuffers = false;
  }

 private:
  std::atomic<const TMMWaveMixer*> m_sub{nullptr};
  std::atomic<int> m_port{0};
};

std::string WaveTagName(uint16_t tag, uint16_t bits) {
  switch (tag) {
    case 1:
      return "PCM " + std::to_string(bits) + "-bit";
    case 2:
      return "Microsoft ADPCM";
    case 3:
      return "IEEE float " + std::to_string(bits) + "-bit";
    case 6:
      return "A-law";
    case 7:
      return "\xC2\xB5-law";
    case 0x11:
      return "IMA ADPCM";
    case 0x50:
      return "MPEG";
    case 0x55:
      return "MPEG layer 3";
    default:
      return "format tag " + std::to_string(tag);
  }
}

std::string ChannelsText(int channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return std::to_string(channels) + " channels";
}

}  // namespace

std::string CartFormatText(const TMMAudioFile& file) {
  const TMMCustomFile* source = file.FileSource();
  if (!source || file.IsEmpty()) return {};
  // The file's own format (before the converters), as the operator knows it.
  const WAVEFORMATEX* format = source->WaveFormat();
  std::string codec;
  if (const auto* mpeg = dynamic_cast<const TMMMPEGFile*>(source)) {
    codec = "MPEG layer " + std::to_string(mpeg->Layer());
    if (mpeg->BitRate() > 0) codec += ", " + std::to_string(mpeg->BitRate()) + " kbit/s";
  } else if (const auto* av = dynamic_cast<const TMMAVFile*>(source)) {
    codec = av->CodecName();
    if (codec.empty()) codec = "FFmpeg";
  } else if (format) {
    codec = "WAVE " + WaveTagName(format->wFormatTag, format->wBitsPerSample);
  }
  const int32_t rate = format ? static_cast<int32_t>(format->nSamplesPerSec) : source->SampleRate();
  const int channels = format ? format->nChannels : source->Channels();
  return codec + ", " + std::to_string(rate) + " Hz, " + ChannelsText(channels);
}

// Receives the end of a cart, posted from the displays' cycle.
class TPlayer::EndTarget : public cp::MessageTarget {
 public:
  explicit EndTarget(TPlayer& player) : m_player(player) {}
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t) override {
    if (msg == kCartEndedMessage) m_player.CartEnded(wParam);
  }

 private:
  TPlayer& m_player;
};

TPlayer::TPlayer(TPlayerObserver* observer, TPlayerSetup setup)
    : m_observer(observer), m_endTarget(std::make_unique<EndTarget>(*this)) {
  if (!setup.RegistryKey.empty())
    m_settings = std::make_unique<cp::TSettingsStore>(HKEY_CURRENT_USER, setup.RegistryKey);
  BuildChain(setup.EndWithCart);
  m_cartLoudness =
      std::make_unique<TCartLoudness>(TCartLoudness::Hooks{[this](const std::string& path) { LoudnessKnown(path); },
                                                           [this](int done, int total) {
                                                             if (m_observer) m_observer->LoudnessProgress(done, total);
                                                           }});
}

TPlayer::~TPlayer() {
  // The device stops pulling before any stage of its chain goes away.
  try {
    if (m_out) m_out->Close();
  } catch (...) {
    // The chain goes away with the player; nothing is left to tell.
  }
  m_components.reset();
}

void TPlayer::BuildChain(bool endWithCart) {
  m_components = std::make_unique<TMMComponent>();
  TMMComponent* owner = m_components.get();
  for (size_t m = 0; m < m_mixers.size(); ++m) {
    m_mixers[m] = new TMMWaveMixer(owner);
    m_mixers[m]->SetName("MMWaveMixer" + std::to_string(m + 1));
  }
  for (int n = 1; n <= kSlots; ++n) {
    auto* source = new TMMAudioFile(owner);
    source->SetName("MMAudioFile" + std::to_string(n));
    source->SetMpegTrailingHeader(0);
    Mixer(SubMixerOf(n))->SetInputs(PortOf(n), source);
    m_sources[static_cast<size_t>(n - 1)] = source;
  }
  for (int m = 0; m < 4; ++m) m_mixers[4]->SetInputs(m, m_mixers[static_cast<size_t>(m)]);
  m_volume = new TMMVolume(owner);
  m_volume->SetName("MMVolume1");
  m_volume->SetInput(m_mixers[4]);
  TMMDSPComponent* last = m_volume;
  if (endWithCart) {
    m_end = new TCartEnd(owner);
    m_end->SetName("CartEnd");
    m_end->SetInput(last);
    last = m_end;
  }
  m_plugIn = new TMMDSPPlugin(owner);
  m_plugIn->SetName("DSPPlugin");
  m_plugIn->SetInput(last);
  m_plugIn->SetBufferSize(4096);
  m_out = new TMMWaveOut(owner);
  m_out->SetName("MMWaveOut1");
  m_out->SetInput(m_plugIn);
  m_out->SetBufferSize(4096);
  m_out->SetDeviceID(MapperId);
  m_out->SetCallBackMode(cmThread);
  m_out->SetPriority(tpHighest);
}

// ---------------------------------------------------------------------------
// Start.

void TPlayer::Start(const std::string& plugInFile) {
  // What the slider can show: a stored value outside its range is taken at
  // its nearest end.
  m_loudness = std::clamp<int32_t>(ReadSetting("Loudness", int32_t{kLoudnessMax}).AsInteger(), 0, kLoudnessMax);
  m_volume->SetVolume(m_loudness);
  m_compressor = ReadSetting("Comp", true).AsBoolean();
  m_plugIn->SetEnabled(m_compressor);
  const int bank = ReadSetting("rgbank", int32_t{0}).AsInteger();
  // The bank's carts are restored once, with the last step.
  if (bank >= 0 && bank < kBanks) m_bank = bank;
  m_dialogDirectory = ReadSetting(DirectoryValueName(m_bank), std::string()).AsString();
  m_normalize = ReadSetting(kNormalizeEnabledValue, false).AsBoolean();
  m_normalizeTarget =
      NormalizeTargetOf(ReadSetting(kNormalizeTargetValue, int32_t{kDefaultNormalizeTarget}).AsInteger());
  // The FFmpeg decoder module (some hundred libraries) loads beside the
  // plug-in's start when a bank holds a cart that needs it, not inside the
  // first such cart's load.
  if (m_settings) {
    bool av = false;
    for (int b = 0; b < kBanks && !av; ++b) {
      TBankCarts carts;
      carts.Restore(*m_settings, b);
      for (const std::string& f : carts.Files) av = av || TMMAVFile::ClassListsExtension(f);
    }
    if (av) WarmUpAVFileClass();
  }
  UseStoredDevice();
  const int mode = ReadSetting("CBMode out", int32_t{cmThread}).AsInteger();
  if (mode >= cmWindow && mode <= cmThread) m_out->SetCallBackMode(static_cast<TMMCBMode>(mode));
  // A plug-in that fails to start is said, and the player plays unprocessed
  // with its slots restored.
  try {
    if (!StartPlugIn(plugInFile)) Report(TPlayerNote::Notice, kPlugInFailedText);
  } catch (const std::exception& e) {
    Report(TPlayerNote::Error, e.what());
  }
  // The slots are restored also without the plug-in: a button that shows a
  // cart plays it.
  const std::string errors = RestoreSlots();
  if (!errors.empty()) Report(TPlayerNote::Error, errors);
}

void TPlayer::UseStoredDevice() {
  const int stored = ReadSetting("DeviceID out", int32_t{MapperId}).AsInteger();
  if (stored >= MapperId && stored < m_out->NumDevs()) {
    m_out->SetDeviceID(stored);
    return;
  }
  // A device that is gone (unplugged, renumbered) must not keep every Play
  // silent: the default device plays, and the user hears why once. The
  // stored choice stays, for the day the device is back.
  m_out->SetDeviceID(MapperId);
  if (m_out->NumDevs() <= 0) return;
  Report(TPlayerNote::Notice, "The output device " + std::to_string(stored) +
                                  " chosen under Settings / Wave Out device is not there. Cuewell plays on the "
                                  "default device (" +
                                  TMMWaveOut::WaveOutDeviceName(MapperId) + ") instead.");
}

bool TPlayer::StartPlugIn(const std::string& plugInFile) {
  if (!m_plugIn->LoadPlugIn(plugInFile)) return false;
  WritePlugInSettings();
  m_plugIn->OpenPlugIn();
  m_plugIn->SelectModule(0);
  // Initialises the module and restarts it. The switch is only read per
  // buffer, so it needs no second initialisation (a second call would only
  // restart a module that has processed nothing yet).
  m_plugIn->InitModule();
  m_plugIn->SetEnabled(m_compressor);
  return true;
}

void TPlayer::WritePlugInSettings() {
  // Queued like every write; the values equal the plug-in's own defaults, so
  // a plug-in that reads before the store took them plays the same.
  if (m_settings && m_settings->Saves())
    cp::RegWriteQueue().Write(m_settings->File(), HKEY_LOCAL_MACHINE, kEnhancerSettingsKey,
                              PlayerEnhancerSettingValues());
}

// ---------------------------------------------------------------------------
// Settings.

TMMVariant TPlayer::ReadSetting(const std::string& name, const TMMVariant& defaultValue) const {
  return m_settings ? VariantOfRegValue(m_settings->Find(name), defaultValue) : defaultValue;
}

void TPlayer::WriteSetting(const std::string& name, const TMMVariant& value) {
  if (!m_settings) return;
  cp::RegValue stored = RegValueOf(value);
  if (stored.Type != cp::REG_NONE) m_settings->Write(name, std::move(stored));
}

void TPlayer::StoreRecord(std::vector<cp::RegNamedValue> values) {
  if (!m_settings) return;
  // One record, one transaction: with two players on one store, the record
  // is the last one's whole, never a mix of both.
  values.push_back({"Loudness", RegValueOf(TMMVariant(m_loudness))});
  values.push_back({"Comp", RegValueOf(TMMVariant(m_compressor))});
  values.push_back({"rgbank", RegValueOf(TMMVariant(int32_t{m_bank}))});
  // Values the start could not read are not overwritten with defaults.
  if (m_settings->State() != cp::RegStoreState::Busy) m_settings->WriteRecord(std::move(values));
}

std::string TPlayer::StoreProblem() const { return m_settings ? m_settings->Problem() : std::string(); }

bool TPlayer::FlushSettings(int timeoutMs) { return m_settings ? m_settings->Flush(timeoutMs) : true; }

// ---------------------------------------------------------------------------
// Operations.

void TPlayer::Report(TPlayerNote kind, const std::string& text) {
  if (m_collected) {
    *m_collected += (m_collected->empty() ? "" : "\n\n") + text;
    return;
  }
  if (m_observer) m_observer->PlayerMessage(kind, text);
}

std::string TPlayer::CollectMessages(const std::function<void()>& operation) {
  std::string collected;
  std::string* outer = m_collected;
  m_collected = &collected;
  try {
    operation();
  } catch (...) {
    m_collected = outer;
    throw;
  }
  m_collected = outer;
  return collected;
}

void TPlayer::OnAirChangedTo(bool was) {
  if (was != m_onAir && m_onAirListener) m_onAirListener();
}

bool TPlayer::CartUsable(int slot, const std::string& path) {
  // A file that is gone, a pipe, a share that does not answer: said before
  // anything is touched.
  const cp::FileCheck check = cp::CheckRegularFileWithin(path, kFileCheckWaitMs);
  if (check.Ok()) return true;
  Report(TPlayerNote::Error, CartCheckMessage(m_bank, slot, path, check));
  return false;
}

bool TPlayer::Load(int slot, const std::string& path) {
  if (!CartUsable(slot, path)) return false;
  try {
    LoadSlot(slot, path);
  } catch (const std::exception& e) {
    Report(TPlayerNote::Error, CartLoadMessage(m_bank, slot, path, e.what()));
    return false;
  }
  m_carts.SetFile(slot, path);
  if (m_observer) m_observer->SlotCaptionChanged(slot, cp::DisplayFileName(FileNamePart(path)));
  m_cartLoudness->Request(path);
  ShowSlotLoudness(slot);
  WriteSetting(SlotValueName(m_bank, slot), path);
  // The folder of the chosen file, so the dialog reopens there.
  m_dialogDirectory = FolderPart(path);
  WriteSetting(DirectoryValueName(m_bank), m_dialogDirectory);
  return true;
}

bool TPlayer::Play(int slot) {
  // Exactly the cart the button shows; a slot without one plays nothing and
  // leaves what plays on air.
  const std::string file = m_carts.File(slot);
  if (file.empty() || !CartUsable(slot, file)) return false;
  try {
    PlayFile(slot, file);
  } catch (const std::exception& e) {
    Report(TPlayerNote::Error, CartLoadMessage(m_bank, slot, file, e.what()));
    return false;
  }
  return true;
}

void TPlayer::PlayFile(int slot, const std::string& path, int32_t fromMs) {
  CloseOutput();
  m_playingSlot = slot;
  ResetAllSlots();
  SetOnAir(slot, true);
  if (m_observer) m_observer->PlayingSlotChanged(slot);
  TMMAudioFile* source = AudioFile(slot);
  TMMWaveMixer* sub = Mixer(SubMixerOf(slot));
  try {
    LoadSlot(slot, path);
    source->SetEnabled(true);
    if (fromMs > 0) source->SetPosition(fromMs);
    const WAVEFORMATEX* in = source->WaveFormat();
    // A file without sound, or one the mixer cannot convert, would end at
    // once in silence: said instead.
    if (!in || source->IsEmpty()) throw EMMAudioError(EngineMessage(msgErrorReadingWave));
    if (FormatsDiffer(in, sub->WaveFormat()) && !CanConvert(in, sub->WaveFormat(), true))
      throw EMMWaveMixerError(EngineMessage(msgConvertFailed));
  } catch (...) {
    SetOnAir(slot, false);
    throw;
  }
  if (auto* end = dynamic_cast<TCartEnd*>(m_end)) end->Follow(sub, PortOf(slot));
  m_playLength = source->Length();
  ++m_plays;
  m_onAir = true;
  m_endPosted = false;
  try {
    m_out->Start();
  } catch (...) {
    // A device that failed to start is left closed, ready for the next Play.
    CloseOutput();
    SetOnAir(slot, false);
    throw;
  }
  OnAirChangedTo(false);
}

void TPlayer::Stop(int slot) {
  AudioFile(slot)->SetEnabled(false);
  AudioFile(slot)->SetPosition(0);
  if (m_observer) m_observer->SlotPositionChanged(slot, 0);
  CloseOutput();
}

void TPlayer::Clear(int slot) {
  LoadSlot(slot, std::string());
  m_carts.SetFile(slot, std::string());
  m_cartInfo[static_cast<size_t>(slot - 1)] = TCartInfo{};
  if (m_observer) m_observer->SlotCaptionChanged(slot, "Start");
  ShowSlotLoudness(slot);
  WriteSetting(SlotValueName(m_bank, slot), std::string());
}

void TPlayer::SetBank(int bank) {
  if (bank < 0 || bank >= kBanks) return;
  // The choice holds even when a cart of the bank cannot be played.
  WriteSetting("rgbank", int32_t{bank});
  m_bank = bank;
  m_cartInfo.fill(TCartInfo{});
  if (m_observer) {
    m_observer->BankChanged(bank);
    for (int n = 1; n <= kSlots; ++n) m_observer->SlotCaptionChanged(n, "Play");
  }
  CloseOutput();
  ResetAllSlots();
  // The old bank's measurements are not waited for.
  m_cartLoudness->CancelAll();
  const std::string errors = RestoreSlots();
  if (!errors.empty()) Report(TPlayerNote::Error, errors);
}

void TPlayer::SetLoudness(int32_t value) {
  m_loudness = std::clamp<int32_t>(value, 0, kLoudnessMax);
  m_volume->SetVolume(m_loudness);
  WriteSetting("Loudness", m_loudness);
}

void TPlayer::SetCompressor(bool on) {
  m_compressor = on;
  m_plugIn->SetEnabled(on);
  WriteSetting("Comp", on);
}

void TPlayer::SetNormalize(bool on, int32_t targetLufs) {
  m_normalize = on;
  m_normalizeTarget = targetLufs;
  for (int n = 1; n <= kSlots; ++n) {
    AudioFile(n)->SetNormalizeGain(GainFor(AudioFile(n)->FileName()));
    ShowSlotLoudness(n);
  }
  WriteSetting(kNormalizeEnabledValue, on);
  WriteSetting(kNormalizeTargetValue, targetLufs);
}

int32_t TPlayer::GainFor(const std::string& path) const {
  if (!m_normalize || path.empty()) return NormalizeGainQ14(0);
  const std::optional<double> gain = m_cartLoudness->GainDb(path, m_normalizeTarget);
  return NormalizeGainQ14(gain.value_or(0.0));
}

TSlotLoudness TPlayer::SlotLoudness(int slot) const {
  const std::string& file = m_carts.File(slot);
  return file.empty() ? TSlotLoudness{} : m_cartLoudness->Find(file);
}

std::string TPlayer::SlotLoudnessText(int slot) const {
  const std::string& file = m_carts.File(slot);
  if (file.empty()) return {};
  std::optional<double> gain;
  if (m_normalize) gain = m_cartLoudness->GainDb(file, m_normalizeTarget);
  return LoudnessText(m_cartLoudness->Find(file), gain);
}

void TPlayer::ShowSlotLoudness(int slot) {
  if (m_observer) m_observer->SlotLoudnessChanged(slot, SlotLoudness(slot));
}

void TPlayer::LoudnessKnown(const std::string& path) {
  // Every slot that holds the file: loaded ones take the gain (one that
  // plays glides to it), the bank's carts show what is known.
  for (int n = 1; n <= kSlots; ++n) {
    if (AudioFile(n)->FileName() == path) AudioFile(n)->SetNormalizeGain(GainFor(path));
    if (m_carts.File(n) == path) ShowSlotLoudness(n);
  }
}

void TPlayer::CloseOutput() {
  const bool was = m_onAir;
  m_onAir = false;
  // Returns with the device closed, so the next Start opens it afresh.
  m_out->Close();
  OnAirChangedTo(was);
}

void TPlayer::StopOnAir() {
  CloseOutput();
  if (m_playingSlot > 0) SetOnAir(m_playingSlot, false);
}

void TPlayer::ShowPosition(int slot, int32_t ms) {
  if (!m_observer) return;
  m_observer->SlotPositionChanged(slot, ms);
  m_observer->PlayTimeChanged(ms);
}

void TPlayer::Tick() {
  if (m_playingSlot <= 0) return;
  const int slot = m_playingSlot;
  if (m_onAir) {
    TMMWaveMixer* sub = Mixer(SubMixerOf(slot));
    const int port = PortOf(slot);
    if (sub->PortFinished(port)) {
      // Everything of the cart is delivered: its position is its whole
      // length (the closed source would read 0, or short of the end).
      ShowPosition(slot, m_playLength);
      const WAVEFORMATEX* format = m_out->WaveFormat();
      if (m_endPosted || !format) return;
      const int64_t heard = TimeToSamples(format, m_out->GetPosition(), m_out->TimeFormat());
      if (heard < sub->PortConsumed(port) + MsToSamples64(format, kEndMarginMs)) return;
      // Ended outside the caller's cycle (the displays' connector must not
      // close the device under itself).
      m_endPosted = true;
      cp::PostMessage(m_endTarget.get(), kCartEndedMessage, static_cast<uintptr_t>(m_plays));
      return;
    }
  }
  ShowPosition(slot, std::min(AudioFile(slot)->Position(), std::max(m_playLength, 0)));
}

int32_t TPlayer::RemainingMs() const {
  if (!m_onAir || m_playingSlot <= 0) return 0;
  // A source through its file reads 0 again: the port says it is through.
  if (Mixer(SubMixerOf(m_playingSlot))->PortFinished(PortOf(m_playingSlot))) return 0;
  const int32_t length = std::max(m_playLength, 0);
  return length - std::clamp(AudioFile(m_playingSlot)->Position(), 0, length);
}

void TPlayer::CartEnded(uint64_t play) {
  // A Play, Stop or bank change since then owns the slots and the device.
  if (play != m_plays || !m_onAir) return;
  CloseOutput();
  SetOnAir(m_playingSlot, false);
  ShowPosition(m_playingSlot, m_playLength);
}

// ---------------------------------------------------------------------------
// Slots.

void TPlayer::ResetAllSlots() {
  for (int n = 1; n <= kSlots; ++n) {
    AudioFile(n)->SetEnabled(false);
    LoadSlot(n, std::string());
    if (m_observer) m_observer->SlotPositionChanged(n, 0);
  }
  for (int n = 1; n <= kSlots; ++n) SetOnAir(n, false);
}

std::string TPlayer::RestoreSlots() {
  // Exactly the stored carts: a slot without one stays empty. Every file is
  // checked at once within one bounded wait (a pipe or a share that does not
  // answer cannot hold the player), every usable cart is loaded, and every
  // slot that cannot play is named in one message.
  if (m_settings) m_carts.Restore(*m_settings, m_bank);
  std::vector<int> stored;
  std::vector<std::string> paths;
  for (int n = 1; n <= kSlots; ++n) {
    if (m_carts.File(n).empty()) continue;
    stored.push_back(n);
    paths.push_back(m_carts.File(n));
  }
  const std::vector<cp::FileCheck> checks = cp::CheckRegularFilesWithin(paths, kFileCheckWaitMs);
  std::string errors;
  auto report = [&errors](const std::string& message) { errors += (errors.empty() ? "" : "\n\n") + message; };
  for (size_t i = 0; i < stored.size(); ++i) {
    const int n = stored[i];
    if (m_observer) m_observer->SlotCaptionChanged(n, cp::DisplayFileName(FileNamePart(paths[i])));
    if (!checks[i].Ok()) {
      report(CartCheckMessage(m_bank, n, paths[i], checks[i]));
      continue;
    }
    try {
      LoadSlot(n, paths[i]);
      m_cartLoudness->Request(paths[i]);
    } catch (const std::exception& e) {
      report(CartLoadMessage(m_bank, n, paths[i], e.what()));
    }
  }
  for (int n = 1; n <= kSlots; ++n) ShowSlotLoudness(n);
  return errors;
}

void TPlayer::LoadSlot(int slot, const std::string& path) {
  if (m_onAir && slot == m_playingSlot) {
    // A Load or Clear of the slot on air: the fill thread must not pull
    // through the file component while its file is replaced, so the cart
    // leaves the air first (it would have ended at once anyway).
    CloseOutput();
    SetOnAir(slot, false);
  }
  // The cart's gain (unity while off or unmeasured) before its file: the
  // component is stopped, so it is taken at once.
  TMMAudioFile* source = AudioFile(slot);
  source->SetNormalizeGain(GainFor(path));
  source->SetFileName(path);
  // Emptying a slot of the chain (a Play, a reset) keeps what its button
  // shows; a cart loaded is described before its length is reported.
  if (!path.empty())
    m_cartInfo[static_cast<size_t>(slot - 1)] = TCartInfo{path, source->Length(), CartFormatText(*source)};
  if (m_observer) m_observer->SlotLengthChanged(slot, source->Length());
}

void TPlayer::SetOnAir(int slot, bool onAir) {
  if (m_observer) m_observer->SlotOnAirChanged(slot, onAir);
}

}  // namespace cuewell::player
