#pragma once
// TForm1: the player's main window. Sixteen track slots in a 4 x 4 grid, each
// with Play, Load, Stop and Clear, a progress bar and a level meter; four
// banks of slot files; the loudness slider; the compressor and light
// switches; the master meter with its scale; the play-time display.
//
// The window lays out and forwards: the slots, banks, chain, plug-in,
// exclusive play and the settings key "Quillworks\Cartola" belong to the
// player core (player/Player.h), which reports back through the
// TPlayerObserver the window implements. The window adds what is its own: the
// displays (connectors, meters, scale, lights, attached behind the core's
// output), its place on the screen, the light switch, the skin, the hotkeys.
//
// Threads: every member runs on the main thread. The chain pulls on the
// output device's callback thread; the displays are fed on the main thread
// by the connector's pump.
#include <QMainWindow>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/MMComponent.h"
#include "engine/core/MMUtils.h"
#include "platform/SettingsStore.h"
#include "player/Player.h"
#include "player/PlayerSlots.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;
class TMMAudioFile;
class TMMConnector;
class TMMDSPPlugin;
class TMMLevel;
class TMMLevelScale;
class TMMLight;
class TMMVolume;
class TMMWaveMixer;
class TMMWaveOut;

namespace cuewell::app {

class THotkeyFilter;
class TLoudnessBar;
class TOperatorView;
class TWindowScale;
class TQtDIBView;
class TRemoteControl;

// The core's names the window, its dialogs and their tests use.
using cuewell::player::DirectoryValueName;
using cuewell::player::FileNamePart;
using cuewell::player::FolderPart;
using cuewell::player::kBanks;
using cuewell::player::kFileCheckWaitMs;
using cuewell::player::kPlugInFailedText;
using cuewell::player::kPlugInFile;
using cuewell::player::kPlugInKey;
using cuewell::player::kRegistryKey;
using cuewell::player::kSlots;
using cuewell::player::SlotValueName;

inline constexpr int kHeightWithLights = 744;
inline constexpr int kHeightWithoutLights = 650;
// The longest the window waits at its end for the store to take what is
// still queued.
inline constexpr int kCloseFlushMs = 2000;
// How long after the first show the frame's place is checked once more (a
// window manager frames the window in the meantime).
inline constexpr int kFrameSettleMs = 1000;

// Writes one setting of the player's key (the dialogs get the window's).
using TSettingWriter = std::function<void(const std::string& name, const TMMVariant& value)>;
// name = value through writer, or straight into the player's key when there
// is no writer (a dialog made on its own).
void StoreSettingWith(const TSettingWriter& writer, const std::string& name, const TMMVariant& value);

// What the other windows of the process (skin chooser, hotkey editor, output
// preferences, info window) hand the main window. Unset entries do nothing;
// an unset HotKey gives the hotkey editor's defaults.
struct TForm1Windows {
  std::function<void()> ShowSkinChooser;   // "Settings" / "Program Skins"
  std::function<void()> ShowHotkeys;       // "Settings" / "Hotkeys"
  std::function<void()> ShowOutputPrefs;   // "Settings" / "Wave Out device"
  std::function<void()> ShowInfo;          // "About" / "Info"
  std::function<void()> HideInfo;          // 4000 ms after the window was shown
  std::function<int()> SkinIndex;          // the chooser's current item
  std::function<void(int)> RestoreSkin;    // select the stored skin and apply it
  std::function<uint16_t(int slot)> HotKey;  // combination of slot 1..16, 0 for none
  // The Load dialog: shows it in folder, returns the chosen file (the file
  // system's bytes) or "" when cancelled. Unset: the window's own TOpenDialog.
  std::function<std::string(const std::string& folder)> ChooseFile;
};

class TForm1 : public QMainWindow, private cuewell::player::TPlayerObserver {
 public:
  // Makes the player core (it reads the settings), builds the window and its
  // displays, and places the window at the stored "Top" / "Left" (its client
  // area's place), kept on a screen there is.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  void SetWindows(TForm1Windows windows) { m_windows = std::move(windows); }
  // The plug-in library loaded when the window is shown.
  std::string PlugInFile = kPlugInFile;

  // --- operations (main thread; what fails is shown in a box) ----------------
  // The Load dialog, then the core's Load.
  void Load(int slot);
  void LightSwitch(bool checked);
  // Escape and the dialogs: closes the output device only.
  void CloseOutput() { m_player->CloseOutput(); }
  // The connector's trigger: the core's Tick (the playing slot's bar and the
  // time; a cart's end once its last sample has been heard).
  void DisplayUpdate() { m_player->Tick(); }

  cuewell::player::TPlayer& Player() { return *m_player; }
  // OSC and MIDI, from the start's end (app/RemoteControl.h); null before.
  TRemoteControl* Remote() const { return m_remote.get(); }
  int PlayingSlot() const { return m_player->PlayingSlot(); }
  // The start's steps have run and what they had to say has been shown.
  bool Started() const { return m_started; }
  // A cart is playing: started, not stopped, not yet at its end.
  bool OnAir() const { return m_player->OnAir(); }
  int CurrentBank() const { return m_player->Bank(); }
  // The cart slot n of the current bank holds ("" for none).
  const std::string& SlotFile(int slot) const { return m_player->SlotFile(slot); }
  // The folder the next Load opens in.
  const std::string& DialogDirectory() const { return m_player->DialogDirectory(); }

  // --- settings (the core's store) -----------------------------------------------
  TMMVariant ReadSetting(const std::string& name, const TMMVariant& defaultValue) const {
    return m_player->ReadSetting(name, defaultValue);
  }
  // Kept at once, written through the store's queue.
  void WriteSetting(const std::string& name, const TMMVariant& value) { m_player->WriteSetting(name, value); }

  // --- the core's chain and the window's displays -----------------------------------
  TMMAudioFile* MMAudioFile(int slot) const { return m_player->AudioFile(slot); }
  TMMWaveMixer* MMWaveMixer(int n) const { return m_player->Mixer(n); }
  TMMVolume* MMVolume1 = nullptr;
  TMMDSPPlugin* DSPPlugin = nullptr;
  TMMWaveOut* MMWaveOut1 = nullptr;
  TMMConnector* MMConnector1 = nullptr;
  TMMConnector* MMConnector2 = nullptr;
  TMMLevel* MMLevel(int n) const { return m_levels.at(static_cast<size_t>(n - 1)); }
  TMMLevelScale* MMLevelScale1 = nullptr;
  TMMLight* MMLight1 = nullptr;
  TMMLight* MMLight2 = nullptr;

  // --- controls, named as on the form -----------------------------------------
  QPushButton* PlayButton(int slot) const { return m_play.at(static_cast<size_t>(slot - 1)); }
  QPushButton* LoadButton(int slot) const { return m_load.at(static_cast<size_t>(slot - 1)); }
  QPushButton* StopButton(int slot) const { return m_stop.at(static_cast<size_t>(slot - 1)); }
  QPushButton* ClearButton(int slot) const { return m_clear.at(static_cast<size_t>(slot - 1)); }
  QProgressBar* ProgressBar(int slot) const { return m_progress.at(static_cast<size_t>(slot - 1)); }
  TQtDIBView* LevelView(int n) const { return m_levelViews.at(static_cast<size_t>(n - 1)); }
  bool CaptionIsRed(int slot) const { return m_captionRed.at(static_cast<size_t>(slot - 1)); }

  QLabel* Label1 = nullptr;        // the play-time display
  QLabel* LabelTime = nullptr;     // "Time:"
  QSlider* TrackBar1 = nullptr;    // loudness
  QGroupBox* rg_bank = nullptr;
  QButtonGroup* rg_bankGroup = nullptr;
  QCheckBox* chb_comp = nullptr;
  QCheckBox* CheckBox1 = nullptr;  // "Show Redadudor"
  QCheckBox* cb_hotkey = nullptr;
  QPushButton* Button2 = nullptr;  // "Close"
  TQtDIBView* MMLevelScale1View = nullptr;
  TQtDIBView* MMLight1View = nullptr;
  TQtDIBView* MMLight2View = nullptr;
  QTimer* InfoTimer = nullptr;
  QAction* mnuClose = nullptr;
  QAction* mnuSkins = nullptr;
  QAction* mnuHotkeys = nullptr;
  QAction* mnuWaveOut = nullptr;
  QAction* mnuNormalize = nullptr;      // "Settings" / "Loudness Normalisation"
  TLoudnessBar* LoudnessBar = nullptr;  // the carts' measuring
  QAction* mnuInfo = nullptr;
  // Countdown, lengths, tooltips, drops, accessible names (app/SlotView).
  TOperatorView* OperatorView = nullptr;
  // Lays the window out at the size it is given (app/WindowScale).
  TWindowScale* WindowScale = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // --- what the core reports -------------------------------------------------------
  void SlotCaptionChanged(int slot, const std::string& caption) override;
  void SlotLengthChanged(int slot, int32_t lengthMs) override;
  void SlotPositionChanged(int slot, int32_t ms) override;
  void PlayTimeChanged(int32_t ms) override;
  void SlotOnAirChanged(int slot, bool onAir) override;
  void PlayingSlotChanged(int slot) override;
  void BankChanged(int bank) override;
  void PlayerMessage(cuewell::player::TPlayerNote kind, const std::string& text) override;
  void LoudnessProgress(int done, int total) override;
  void SlotLoudnessChanged(int slot, const cuewell::player::TSlotLoudness& loudness) override;

  void BuildControls();
  void BuildMenus();
  void BuildDisplays();
  void PlaceAtStoredPosition();
  void KeepFrameOnScreen();
  void WindowShown();
  // A box for the start, shown once the window is up (error: the error box).
  void SayAtStart(bool error, const std::string& text);
  void StoreSettings();
  // A choice made by the user, written now (not while the start restores).
  void ChoiceMade(const std::string& name, const TMMVariant& value);
  // Runs a control's handler through the error box.
  void Action(const std::function<void()>& handler);

  TForm1Windows m_windows;
  std::unique_ptr<cuewell::player::TPlayer> m_player;
  std::unique_ptr<TRemoteControl> m_remote;  // goes before the player
  THotkeyFilter* m_hotkeyFilter = nullptr;  // owned as a child
  std::unique_ptr<TMMComponent> m_components;  // owns the displays and their connectors
  std::array<TMMLevel*, kSlots + 1> m_levels{};
  std::string m_timeText;
  std::array<QPushButton*, kSlots> m_play{}, m_load{}, m_stop{}, m_clear{};
  std::array<QProgressBar*, kSlots> m_progress{};
  std::array<TQtDIBView*, kSlots + 1> m_levelViews{};
  std::array<bool, kSlots> m_captionRed{};
  bool m_shown = false;
  bool m_restoring = false;      // the start's steps set the controls
  bool m_started = false;
  std::vector<std::pair<bool, std::string>> m_startMessages;
  bool m_checkFrame = false;  // the frame's place is checked once the frame is known
};

}  // namespace cuewell::app
