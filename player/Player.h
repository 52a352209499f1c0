#pragma once
// TPlayer: the cart player without its window. It owns the sixteen slots and
// the four banks of carts, the chain that plays them
//   16 x TMMAudioFile -> 4 x TMMWaveMixer (sub) -> TMMWaveMixer (master)
//   -> TMMVolume [-> end of the cart's data] -> TMMDSPPlugin -> TMMWaveOut
// the plug-in's start-up, the rule that one slot plays at a time, and the
// player's settings key (read once at construction, every choice written
// through the store's write queue the moment it is made).
//
// The core never calls a window. What changes (a slot's caption, length and
// position, the slot on air, the play time, a message for the user) goes to
// one TPlayerObserver, which the window implements (and a test records). The
// displays are not the core's: the window links its connectors to WaveOut()
// and calls Tick() from their trigger.
//
// Threads: every member runs on the main thread. The chain pulls on the
// output device's callback thread; a cart's end is seen by Tick() and handled
// from a posted message, outside the caller's own cycle.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/MMComponent.h"
#include "engine/core/MMUtils.h"
#include "platform/SettingsStore.h"
#include "player/PlayerLoudness.h"
#include "player/PlayerSlots.h"
#include "plugins/abi/EnhancerSettings.h"

class TMMAudioFile;
class TMMDSPComponent;
class TMMDSPPlugin;
class TMMVolume;
class TMMWaveMixer;
class TMMWaveOut;

namespace cuewell::player {

// The player's settings key under HKEY_CURRENT_USER.
inline constexpr const char* kRegistryKey = "Quillworks\\Cartola";
inline constexpr const char* kPlugInKey = kEnhancerSettingsKey;
inline constexpr const char* kPlugInFile = "dsp_enh.dll";
inline constexpr const char* kPlugInFailedText = "Im very sorry, but this file, is a total confusion for me.";
// The longest a cart's file may keep the player waiting at a Play, a Load or
// a bank's restore (a share that does not answer), before it is reported.
inline constexpr int kFileCheckWaitMs = 1000;
// How long past a cart's last sample the output stays open, so that what a
// plug-in still holds back is heard before the device closes.
inline constexpr int kEndMarginMs = 50;
// The loudness control's range (16384 = unity).
inline constexpr int32_t kLoudnessMax = 16384;

enum class TPlayerNote { Notice, Error };

// What the window shows of the cart a slot holds: its length and its format,
// taken when the cart is loaded and kept while a Play empties the other slots
// of the chain (their carts stay on their buttons).
struct TCartInfo {
  std::string Path;  // "" for no cart
  int32_t LengthMs = 0;
  // "WAVE PCM 16-bit, 44100 Hz, stereo"; "" for no cart.
  std::string Format;
};

// What the player reports. Main thread, called from inside the player's
// operations (and from the posted end of a cart); an observer must not call
// back into the operation that reports (Play from SlotOnAirChanged, say).
class TPlayerObserver {
 public:
  virtual ~TPlayerObserver() = default;
  // Slot n's button text: its cart's file name, "Start" after a Clear, "Play"
  // for every slot when another bank comes.
  virtual void SlotCaptionChanged(int /*slot*/, const std::string& /*caption*/) {}
  // The length (ms) of what slot n holds loaded now; 0 when it holds nothing.
  virtual void SlotLengthChanged(int /*slot*/, int32_t /*lengthMs*/) {}
  // Slot n's position (ms): the playing slot's as it plays, 0 when a slot is
  // stopped or emptied.
  virtual void SlotPositionChanged(int /*slot*/, int32_t /*ms*/) {}
  // The playing slot's position for the time display.
  virtual void PlayTimeChanged(int32_t /*ms*/) {}
  // Slot n went on air (its Play shows it) or left it.
  virtual void SlotOnAirChanged(int /*slot*/, bool /*onAir*/) {}
  // The slot the displays follow: the one last played.
  virtual void PlayingSlotChanged(int /*slot*/) {}
  // Bank 0..3 is shown now (its carts' captions follow).
  virtual void BankChanged(int /*bank*/) {}
  // A message for the user: an error names the file and the slot.
  virtual void PlayerMessage(TPlayerNote /*kind*/, const std::string& /*text*/) {}
  // What is known of slot n's loudness changed (pending, measured, failed,
  // unknown for an empty slot); SlotLoudnessText(n) words it.
  virtual void SlotLoudnessChanged(int /*slot*/, const TSlotLoudness& /*loudness*/) {}
  // Measuring the carts: done of total; (0, 0) once it is over, finished or
  // cancelled by a bank change.
  virtual void LoudnessProgress(int /*done*/, int /*total*/) {}
};

// The format of the cart a file component holds: codec, rate, channels
// ("WAVE PCM 16-bit, 44100 Hz, stereo", "MPEG layer 3, 128 kbit/s, 44100 Hz,
// mono"); "" when it holds none. Main thread.
std::string CartFormatText(const TMMAudioFile& file);

struct TPlayerSetup {
  // The key read at construction and written with every choice; "" keeps
  // nothing (the command-line player, whose files are not carts).
  std::string RegistryKey = kRegistryKey;
  // The chain's data ends with the playing cart's (behind the volume stage):
  // the device's end message stops it, and a device that plays faster than
  // real time writes nothing behind the cart. The window ends a cart itself
  // (Tick) and leaves this off.
  bool EndWithCart = false;
};

class TPlayer {
 public:
  explicit TPlayer(TPlayerObserver* observer = nullptr, TPlayerSetup setup = {});
  // Closes the output before any stage of the chain goes away.
  ~TPlayer();
  TPlayer(const TPlayer&) = delete;
  TPlayer& operator=(const TPlayer&) = delete;

  // --- start ------------------------------------------------------------------
  // The stored choices applied (loudness, compressor, bank, Load folder,
  // output device and mode), the plug-in library started, the bank's carts
  // restored. What the user must hear of it goes to the observer: a stored
  // device that is gone, a plug-in that is missing or does not start, every
  // cart that cannot be played (one message).
  void Start(const std::string& plugInFile = kPlugInFile);
  // Loads the plug-in library and starts its first module, switched as the
  // compressor is. False when the library offers no module; a module that
  // does not start raises the engine's error. The plug-in's settings are
  // written first (queued; they equal its own defaults).
  bool StartPlugIn(const std::string& plugInFile);

  // --- operations ----------------------------------------------------------------
  // Loads path into slot n of the bank shown, after the file check; kept as
  // the slot's cart and the Load folder. False (reported) when it cannot be
  // used: the slot keeps what it had.
  bool Load(int slot, const std::string& path);
  // Plays the cart slot n shows, exclusively. A slot without a cart does
  // nothing and leaves what plays on air; a cart that cannot be played is
  // reported before anything on air is touched. True when it went on air.
  bool Play(int slot);
  // What Play does once the cart is checked: closes the output, empties every
  // slot, loads path into slot n (from fromMs), starts the output. Raises the
  // engine's error (the output left closed, the slot not on air): the
  // file's own, "Error reading wave file" for a file without sound, "Unable
  // to convert to destination format" for one the mixer cannot take.
  void PlayFile(int slot, const std::string& path, int32_t fromMs = 0);
  void Stop(int slot);
  // Slot n of the bank shown holds no cart any more.
  void Clear(int slot);
  // Shows bank 0..3 (kept): the output closes, every slot is emptied, the
  // bank's carts are restored (the ones that cannot be played reported).
  void SetBank(int bank);
  // 0..kLoudnessMax, kept.
  void SetLoudness(int32_t value);
  // The plug-in's processing on or off, kept.
  void SetCompressor(bool on);
  // Loudness normalisation on or off and its target (LUFS), kept. Every
  // slot takes its gain (a playing one glides to it); off, every slot is at
  // unity and plays exactly as without the feature.
  void SetNormalize(bool on, int32_t targetLufs);
  // Escape, a dialog, the window's end: the output closes (returns closed);
  // the slots stay as they are.
  void CloseOutput();
  // A stop from a remote control: the output closes as for Escape, and the
  // slot last played leaves the air (its Play shows it), so the window shows
  // what the remote sender is told.
  void StopOnAir();
  // The displays' cycle (main thread): reports the playing slot's position;
  // once its cart's last sample has been heard (its port finished, the device
  // kEndMarginMs past it), the cart ends from a posted message: the slot
  // leaves the air at its whole length, the output closes.
  void Tick();

  // --- state ---------------------------------------------------------------------
  int PlayingSlot() const { return m_playingSlot; }
  // A cart is playing: started, not stopped, not yet at its end.
  bool OnAir() const { return m_onAir; }
  int Bank() const { return m_bank; }
  // The time left of the cart on air (ms): its length past what was read
  // from it, 0 once all of it is delivered; 0 when nothing is on air.
  int32_t RemainingMs() const;
  // The cart slot n of the bank shown holds ("" for none).
  const std::string& SlotFile(int slot) const { return m_carts.File(slot); }
  // Length and format of the cart slot n shows (zero and "" for none, or one
  // that could not be loaded). Ready when the slot's length is reported.
  const TCartInfo& CartInfo(int slot) const { return m_cartInfo.at(static_cast<size_t>(slot - 1)); }
  const std::string& DialogDirectory() const { return m_dialogDirectory; }
  int32_t Loudness() const { return m_loudness; }
  bool Compressor() const { return m_compressor; }
  bool Normalize() const { return m_normalize; }
  int32_t NormalizeTarget() const { return m_normalizeTarget; }
  // What is known of the loudness of slot n's cart, and its words for the
  // slot's tooltip ("" when nothing is known).
  TSlotLoudness SlotLoudness(int slot) const;
  std::string SlotLoudnessText(int slot) const;

  // --- what others follow ------------------------------------------------------------
  // Called after a cart went on air or left it (started, ended, stopped,
  // replaced, its output failed), once the change is complete: remote
  // control tells its senders. One listener; main thread.
  void SetOnAirListener(std::function<void()> listener) { m_onAirListener = std::move(listener); }
  // Runs operation with every message it reports collected into the result
  // (paragraphs) instead of going to the observer: a remote command answers
  // its sender rather than stopping the operator's window with a box.
  std::string CollectMessages(const std::function<void()>& operation);

  // --- settings --------------------------------------------------------------------
  TMMVariant ReadSetting(const std::string& name, const TMMVariant& defaultValue) const;
  // Kept at once, written through the store's queue.
  void WriteSetting(const std::string& name, const TMMVariant& value);
  // The player's own choices (loudness, compressor, bank) and the caller's
  // values as one record, one transaction; nothing when the start could not
  // read the store (its values are not overwritten with defaults).
  void StoreRecord(std::vector<cuewell::platform::RegNamedValue> values);
  // What to tell the user about the store; "" when all is well.
  std::string StoreProblem() const;
  // Waits at most timeoutMs for the queued writes.
  bool FlushSettings(int timeoutMs);
  // The store, or none for a player that keeps nothing.
  cuewell::platform::TSettingsStore* Settings() { return m_settings.get(); }

  // --- the chain ---------------------------------------------------------------------
  TMMAudioFile* AudioFile(int slot) const { return m_sources.at(static_cast<size_t>(slot - 1)); }
  // 1..4 the bank's sub-mixers (slots 4n-3 .. 4n), 5 the master.
  TMMWaveMixer* Mixer(int n) const { return m_mixers.at(static_cast<size_t>(n - 1)); }
  TMMVolume* Volume() const { return m_volume; }
  TMMDSPPlugin* PlugIn() const { return m_plugIn; }
  TMMWaveOut* WaveOut() const { return m_out; }
  // The owner the chain's components belong to.
  TMMComponent* Components() const { return m_components.get(); }

 private:
  class EndTarget;
  void BuildChain(bool endWithCart);
  void UseStoredDevice();
  void WritePlugInSettings();
  void Report(TPlayerNote kind, const std::string& text);
  // The cart's file passes the check; else it is reported with the slot.
  bool CartUsable(int slot, const std::string& path);
  // Every message of a restore in one text; "" when every cart is usable.
  std::string RestoreSlots();
  void ResetAllSlots();
  void LoadSlot(int slot, const std::string& path);
  void SetOnAir(int slot, bool onAir);
  void ShowPosition(int slot, int32_t ms);
  void CartEnded(uint64_t play);
  void OnAirChangedTo(bool was);
  // The normalisation gain of path's cart (unity while off or unmeasured).
  int32_t GainFor(const std::string& path) const;
  void LoudnessKnown(const std::string& path);
  void ShowSlotLoudness(int slot);

  TPlayerObserver* m_observer;
  std::unique_ptr<cuewell::platform::TSettingsStore> m_settings;
  TBankCarts m_carts;
  std::unique_ptr<TMMComponent> m_components;  // owns every chain component
  std::array<TMMAudioFile*, kSlots> m_sources{};
  std::array<TCartInfo, kSlots> m_cartInfo{};
  std::array<TMMWaveMixer*, 5> m_mixers{};
  TMMVolume* m_volume = nullptr;
  TMMDSPComponent* m_end = nullptr;
  TMMDSPPlugin* m_plugIn = nullptr;
  TMMWaveOut* m_out = nullptr;
  std::unique_ptr<EndTarget> m_endTarget;
  int m_playingSlot = 0;
  int m_bank = 0;
  int32_t m_loudness = kLoudnessMax;
  bool m_compressor = true;
  bool m_onAir = false;
  bool m_endPosted = false;
  uint64_t m_plays = 0;      // counts plays, so a late end of an earlier one is ignored
  int32_t m_playLength = 0;  // the playing cart's length, ms
  std::string m_dialogDirectory;
  std::function<void()> m_onAirListener;
  std::string* m_collected = nullptr;  // CollectMessages' text while it runs
  bool m_normalize = false;
  int32_t m_normalizeTarget = kDefaultNormalizeTarget;
  // Last: its worker stops before anything it reports to goes.
  std::unique_ptr<TCartLoudness> m_cartLoudness;
};

}  // namespace cuewell::player
