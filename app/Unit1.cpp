#include "app/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <stdexcept>

#include "app/QtDIBView.h"
#include "app/QtPlatform.h"
#include "app/WindowPlacement.h"
#include "app/uHotky.h"
#include "app/uOpenDialog.h"
#include "display/MMConect.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMScale.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"
#include "platform/MessageBox.h"
#include "platform/FileCheck.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"

namespace cuewell::app {

namespace {

// Stop buttons of slots 1..16 (the form's numbering).
constexpr int kStopButton[kSlots] = {4, 6, 8, 10, 12, 18, 24, 30, 14, 20, 26, 32, 16, 22, 28, 33};
constexpr int kColumnLeft[4] = {24, 282, 541, 800};
constexpr int kSideLeft[4] = {176, 432, 691, 950};
constexpr int kBarLeft[4] = {24, 283, 542, 800};

namespace cp = cuewell::platform;

// The usable areas of the screens there are now.
std::vector<TRect> ScreenAreas() {
  std::vector<TRect> areas;
  // The primary screen first: a window that is on none goes there.
  QList<QScreen*> screens = QApplication::screens();
  if (QScreen* primary = QApplication::primaryScreen()) {
    screens.removeAll(primary);
    screens.prepend(primary);
  }
  for (QScreen* screen : screens) {
    const QRect a = screen->availableGeometry();
    areas.push_back(TRect{a.x(), a.y(), a.width(), a.height()});
  }
  return areas;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, int left, int top, int width,
                        int height) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(left, top, width, height);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Window creation.

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent), m_settings(std::make_unique<cp::TSettingsStore>(HKEY_CURRENT_USER, kRegistryKey)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Cuewell"));
  setMaximumSize(1024, 750);
  resize(1024, 750);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(192, 192, 192));  // silver
  setPalette(pal);
  setAutoFillBackground(true);

  BuildMenus();
  BuildControls();
  BuildChain();
  BuildDisplays();

  PlaceAtStoredPosition();

  // The window sees every key press before its controls do: Escape and the
  // slots' hotkeys, while "Hotkeys" is checked.
  m_hotkeyFilter = new THotkeyFilter(
      this,
      THotkeyFilter::Callbacks{
          [this] { return cb_hotkey->isChecked(); },
          [this] { Action([this] { CloseOutput(); }); },
          [this](int n) { return m_windows.HotKey ? m_windows.HotKey(n) : TfHotkeys::DefaultHotkey(n); },
          [this](int n) { Action([this, n] { Play(n); }); },
      },
      this);
  qApp->installEventFilter(m_hotkeyFilter);
}

TForm1::~TForm1() {
  qApp->removeEventFilter(m_hotkeyFilter);
  // What is still queued gets its chance, for a bounded time.
  m_settings->Flush(kCloseFlushMs);
  // The device stops pulling before any stage of its chain goes away, and
  // the views let go of their displays before the displays go.
  if (MMWaveOut1) CloseOutput();
  for (TQtDIBView* view : m_levelViews) view->SetControl(nullptr);
  for (TQtDIBView* view : {MMLevelScale1View, MMLight1View, MMLight2View}) view->SetControl(nullptr);
  m_components.reset();
}

void TForm1::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  mnuClose = file->addAction(QStringLiteral("Close"));
  mnuClose->setObjectName(QStringLiteral("mnuClose"));
  QMenu* settings = menuBar()->addMenu(QStringLiteral("Settings"));
  mnuSkins = settings->addAction(QStringLiteral("Program Skins"));
  mnuSkins->setObjectName(QStringLiteral("mnuSkins"));
  mnuHotkeys = settings->addAction(QStringLiteral("Hotkeys"));
  mnuHotkeys->setObjectName(QStringLiteral("mnuHotkeys"));
  mnuWaveOut = settings->addAction(QStringLiteral("Wave Out device"));
  mnuWaveOut->setObjectName(QStringLiteral("mnuWaveOut"));
  QMenu* about = menuBar()->addMenu(QStringLiteral("About"));
  mnuInfo = about->addAction(QStringLiteral("Info"));
  mnuInfo->setObjectName(QStringLiteral("mnuInfo"));

  connect(mnuClose, &QAction::triggered, this, [this] { Action([this] { close(); }); });
  connect(mnuSkins, &QAction::triggered, this, [this] {
    Action([this] {
      if (m_windows.ShowSkinChooser) m_windows.ShowSkinChooser();
    });
  });
  connect(mnuHotkeys, &QAction::triggered, this, [this] {
    Action([this] {
      if (m_windows.ShowHotkeys) m_windows.ShowHotkeys();
    });
  });
  connect(mnuWaveOut, &QAction::triggered, this, [this] {
    Action([this] {
      // The device refuses changes to its device and mode while open.
      CloseOutput();
      if (m_windows.ShowOutputPrefs) m_windows.ShowOutputPrefs();
    });
  });
  connect(mnuInfo, &QAction::triggered, this, [this] {
    Action([this] {
      if (m_windows.ShowInfo) m_windows.ShowInfo();
    });
  });
}

void TForm1::BuildControls() {
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  setCentralWidget(client);

  QFont bold = font();
  bold.setBold(true);

  for (int n = 1; n <= kSlots; ++n) {
    const int r = (n - 1) / 4;
    const int c = (n - 1) % 4;
    const size_t i = static_cast<size_t>(n - 1);
    const int sideTop = c == 2 ? 12 : 15;
    const int barLeft = (r >= 1 && c == 1) ? 282 : kBarLeft[c];

    QPushButton* play = MakeButton(client, QStringLiteral("Button%1").arg(2 * n - 1), QStringLiteral("Play"),
                                   kColumnLeft[c], 8 + 120 * r, 145, 81);
    play->setFont(bold);
    // Skins give the Play buttons a face on which the playing red reads well.
    play->setProperty("slotPlay", true);
    m_play[i] = play;
    m_clear[i] = MakeButton(client, QStringLiteral("Button%1").arg(33 + n), QStringLiteral("Clear"), kSideLeft[c],
                            sideTop + 120 * r, 50, 25);
    m_stop[i] = MakeButton(client, QStringLiteral("Button%1").arg(kStopButton[i]), QStringLiteral("Stop"),
                           kSideLeft[c], sideTop + 24 + 120 * r, 50, 25);
    m_load[i] = MakeButton(client, QStringLiteral("ej_%1").arg(n), QStringLiteral("Load"), kSideLeft[c],
                           sideTop + 48 + 120 * r, 50, 25);

    auto* bar = new QProgressBar(client);
    bar->setObjectName(QStringLiteral("ProgressBar%1").arg(n));
    bar->setGeometry(barLeft, 91 + 120 * r, 145, 9);
    bar->setTextVisible(false);
    bar->setRange(0, 1);
    bar->setValue(0);
    m_progress[i] = bar;

    auto* meter = new TQtDIBView(client);
    meter->setObjectName(QStringLiteral("MMLevel%1").arg(n));
    meter->setGeometry(barLeft, 104 + 120 * r, 145, 15);
    m_levelViews[i] = meter;

    connect(play, &QPushButton::clicked, this, [this, n] { Action([this, n] { Play(n); }); });
    connect(m_load[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { Load(n); }); });
    connect(m_stop[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { Stop(n); }); });
    connect(m_clear[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { Clear(n); }); });
  }

  auto* master = new TQtDIBView(client);
  master->setObjectName(QStringLiteral("MMLevel17"));
  master->setGeometry(16, 510, 417, 16);
  m_levelViews[kSlots] = master;
  MMLevelScale1View = new TQtDIBView(client);
  MMLevelScale1View->setObjectName(QStringLiteral("MMLevelScale1"));
  MMLevelScale1View->setGeometry(16, 526, 417, 13);

  LabelTime = new QLabel(QStringLiteral("Time:"), client);
  LabelTime->setObjectName(QStringLiteral("Label2"));
  LabelTime->move(448, 512);
  LabelTime->adjustSize();
  // The display's one format from the start (the text the display update
  // writes), not a form of its own before the first play.
  Label1 = new QLabel(QString::fromStdString(TimeToTextMs(0)), client);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setFont(bold);
  Label1->move(448, 533);
  // Room for the longest text the display takes (h:mm:ss.mmm).
  Label1->setMinimumWidth(Label1->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000")) + 4);
  Label1->adjustSize();

  TrackBar1 = new QSlider(Qt::Horizontal, client);
  TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
  TrackBar1->setGeometry(16, 542, 417, 29);
  TrackBar1->setRange(0, 16384);
  TrackBar1->setSingleStep(256);
  TrackBar1->setPageStep(2048);
  TrackBar1->setValue(16384);
  connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) {
    Action([this, v] {
      LoudnessChanged(v);
      ChoiceMade("Loudness", int32_t{v});
    });
  });

  rg_bank = new QGroupBox(QStringLiteral(" Load Bank  "), client);
  rg_bank->setObjectName(QStringLiteral("rg_bank"));
  rg_bank->setGeometry(544, 496, 145, 89);
  rg_bankGroup = new QButtonGroup(rg_bank);
  auto* bankLayout = new QVBoxLayout(rg_bank);
  bankLayout->setContentsMargins(8, 2, 4, 2);
  bankLayout->setSpacing(0);
  for (int b = 0; b < kBanks; ++b) {
    auto* item = new QRadioButton(QStringLiteral("Bank %1").arg(QChar('A' + b)), rg_bank);
    item->setObjectName(QStringLiteral("rg_bank_%1").arg(b));
    bankLayout->addWidget(item);
    rg_bankGroup->addButton(item, b);
  }
  rg_bankGroup->button(0)->setChecked(true);
  connect(rg_bankGroup, &QButtonGroup::idClicked, this, [this](int b) {
    // Only a click on another item is a bank change.
    if (b == m_bank) return;
    Action([this, b] {
      // The choice holds even when a cart of the bank cannot be played.
      ChoiceMade("rgbank", int32_t{b});
      BankChange(b);
    });
  });

  chb_comp = new QCheckBox(QStringLiteral("Compressor/ Limiter/ Enhancer"), client);
  chb_comp->setObjectName(QStringLiteral("chb_comp"));
  chb_comp->move(801, 496);
  chb_comp->adjustSize();
  chb_comp->setChecked(true);
  connect(chb_comp, &QCheckBox::toggled, this, [this](bool on) {
    Action([this, on] {
      CompressorSwitch(on);
      ChoiceMade("Comp", on);
    });
  });

  CheckBox1 = new QCheckBox(QStringLiteral("Show Redadudor"), client);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->move(801, 512);
  CheckBox1->adjustSize();
  CheckBox1->setChecked(false);
  connect(CheckBox1, &QCheckBox::toggled, this, [this](bool on) {
    Action([this, on] {
      LightSwitch(on);
      ChoiceMade("Light", on);
    });
  });

  cb_hotkey = new QCheckBox(QStringLiteral("Hotkeys"), client);
  cb_hotkey->setObjectName(QStringLiteral("cb_hotkey"));
  cb_hotkey->move(800, 528);
  cb_hotkey->adjustSize();
  cb_hotkey->setChecked(true);

  Button2 = MakeButton(client, QStringLiteral("Button2"), QStringLiteral("Close"), 800, 560, 145, 25);
  connect(Button2, &QPushButton::clicked, this, [this] {
    Action([this] {
      CloseOutput();
      close();
    });
  });

  MMLight2View = new TQtDIBView(client);
  MMLight2View->setObjectName(QStringLiteral("MMLight2"));
  MMLight2View->setGeometry(8, 599, 345, 90);
  MMLight1View = new TQtDIBView(client);
  MMLight1View->setObjectName(QStringLiteral("MMLight1"));
  MMLight1View->setGeometry(656, 599, 345, 90);

  InfoTimer = new QTimer(this);
  InfoTimer->setObjectName(QStringLiteral("Timer1"));
  InfoTimer->setSingleShot(true);
  InfoTimer->setInterval(4000);
  connect(InfoTimer, &QTimer::timeout, this, [this] {
    Action([this] {
      if (m_windows.HideInfo) m_windows.HideInfo();
    });
  });
}

void TForm1::BuildChain() {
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
    m_mixers[static_cast<size_t>((n - 1) / 4)]->SetInputs((n - 1) % 4, source);
    m_sources[static_cast<size_t>(n - 1)] = source;
  }
  for (int m = 0; m < 4; ++m) m_mixers[4]->SetInputs(m, m_mixers[static_cast<size_t>(m)]);
  MMVolume1 = new TMMVolume(owner);
  MMVolume1->SetName("MMVolume1");
  MMVolume1->SetInput(m_mixers[4]);
  DSPPlugin = new TMMDSPPlugin(owner);
  DSPPlugin->SetName("DSPPlugin");
  DSPPlugin->SetInput(MMVolume1);
  DSPPlugin->SetBufferSize(4096);
  MMWaveOut1 = new TMMWaveOut(owner);
  MMWaveOut1->SetName("MMWaveOut1");
  MMWaveOut1->SetInput(DSPPlugin);
  MMWaveOut1->SetBufferSize(4096);
  MMWaveOut1->SetDeviceID(MapperId);
  MMWaveOut1->SetCallBackMode(cmThread);
  MMWaveOut1->SetPriority(tpHighest);
  MMConnector1 = new TMMConnector(owner);
  MMConnector1->SetName("MMConnector1");
  MMConnector1->SetInput(MMWaveOut1);
  MMConnector1->SetEnterIdle(false);
  MMConnector1->OnTrigger = [this](TMMConnector*) { DisplayUpdate(); };
  MMConnector2 = new TMMConnector(owner);
  MMConnector2->SetName("MMConnector2");
  MMConnector2->SetInput(MMConnector1);
  MMConnector2->SetEnterIdle(false);
}

void TForm1::BuildDisplays() {
  TMMComponent* owner = m_components.get();
  // The slot meters: left channel, -70 dB, black unlit segments, one zone.
  for (int n = 1; n <= kSlots + 1; ++n) {
    auto* level = new TMMLevel(owner);
    level->SetName("MMLevel" + std::to_string(n));
    level->SetPeakDelay(30);
    level->SetPeakSpeed(1);
    level->SetDecayMode(dmStepUp);
    level->SetBitLength(b16Bit);
    level->SetMode(mStereo);
    if (n <= kSlots) {
      level->SetSensitivy(-70);
      level->SetDecay(5);
      level->SetPoints(0, 100);
      level->SetPoints(1, 100);
      for (int i = 3; i <= 5; ++i) level->SetColors(i, clBlack);
      level->SetChannel(chLeft);
    } else {
      // The master meter: right channel, -52 dB, the default zone colours.
      level->SetSensitivy(-52);
      level->SetDecay(10);
      level->SetPoints(1, 99);
      level->SetChannel(chRight);
    }
    m_levels[static_cast<size_t>(n - 1)] = level;
    m_levelViews[static_cast<size_t>(n - 1)]->SetControl(level);
  }
  MMLevelScale1 = new TMMLevelScale(owner);
  MMLevelScale1->SetName("MMLevelScale1");
  MMLevelScale1->SetFont(TMMFont{"Small Fonts", -8});
  MMLevelScale1->SetScaleTicks(16);
  MMLevelScale1->SetSensitivy(-54);
  MMLevelScale1->SetScaleColors(2, clWhite);
  MMLevelScale1View->SetControl(MMLevelScale1);

  // The lights: "Redadudor", right channel on the right, left on the left.
  const std::pair<TMMLight**, TMMChannel> lights[] = {{&MMLight1, chRight}, {&MMLight2, chLeft}};
  for (const auto& [light, channel] : lights) {
    *light = new TMMLight(owner);
    (*light)->SetName(channel == chRight ? "MMLight1" : "MMLight2");
    (*light)->SetMode(mStereo);
    (*light)->SetBitLength(b16Bit);
    (*light)->SetSampleRate(44100);
    (*light)->SetDecayMode(dmStepUp);
    (*light)->SetDecay(7);
    for (int i = 0; i < 4; ++i) (*light)->SetGains(i, 100);
    (*light)->SetPeakMode(pmRMS);
    (*light)->SetKind(lkSphere);
    (*light)->SetSphereHorz(1.0f);
    (*light)->SetSphereVert(1.0f);
    (*light)->SetChannel(channel);
  }
  MMLight1View->SetControl(MMLight1);
  MMLight2View->SetControl(MMLight2);

  MMConnector1->SetLevel(0, MMLevel(17));
  MMConnector1->SetLevel(1, MMLevel(1));
  MMConnector1->SetLight(0, MMLight1);
  MMConnector1->SetLight(1, MMLight2);
  MMConnector2->SetLevel(0, MMLevel(17));
}

// ---------------------------------------------------------------------------
// Settings.

void StoreSettingWith(const TSettingWriter& writer, const std::string& name, const TMMVariant& value) {
  if (writer) {
    writer(name, value);
  } else {
    WriteRegValue(HKEY_CURRENT_USER, kRegistryKey, name, value);
  }
}

TMMVariant TForm1::ReadSetting(const std::string& name, const TMMVariant& defaultValue) const {
  return VariantOfRegValue(m_settings->Find(name), defaultValue);
}

void TForm1::WriteSetting(const std::string& name, const TMMVariant& value) {
  cp::RegValue stored = RegValueOf(value);
  if (stored.Type != cp::REG_NONE) m_settings->Write(name, std::move(stored));
}

void TForm1::ChoiceMade(const std::string& name, const TMMVariant& value) {
  // The start's own steps set the controls from the store: nothing to write
  // back (and with a store that could not be read, nothing to overwrite).
  if (!m_restoring) WriteSetting(name, value);
}

void TForm1::StoreSettings() {
  // One record, one transaction: with two players on one store, the record
  // is the last one's whole, never a mix of both.
  std::vector<cp::RegNamedValue> record;
  auto add = [&record](const char* name, const TMMVariant& value) { record.push_back({name, RegValueOf(value)}); };
  add("Loudness", int32_t{TrackBar1->value()});
  add("Light", CheckBox1->isChecked());
  add("Top", int32_t{geometry().y()});
  add("Left", int32_t{geometry().x()});
  add("Comp", chb_comp->isChecked());
  add("rgbank", int32_t{m_bank});
  // Values the start could not read are not overwritten with defaults.
  if (m_settings->State() != cp::RegStoreState::Busy) m_settings->WriteRecord(std::move(record));
}

// ---------------------------------------------------------------------------
// Window place. "Top" / "Left" hold the client area's place on the screen:
// that is what a window is placed by before a window manager has framed it,
// so a stored place comes back exactly, whatever frame the manager draws.

void TForm1::PlaceAtStoredPosition() {
  const int top = ReadSetting("Top", int32_t{-32768}).AsInteger();
  const int left = ReadSetting("Left", int32_t{-32768}).AsInteger();
  if (top == -32768 || left == -32768) return;
  const int height = ReadSetting("Light", false).AsBoolean() ? kHeightWithLights : kHeightWithoutLights;
  const TRect placed = PlaceOnScreens(TRect{left, top, width(), height}, TMargins{}, ScreenAreas());
  setGeometry(placed.Left, placed.Top, width(), this->height());
  m_checkFrame = true;
}

void TForm1::KeepFrameOnScreen() {
  // Once the window manager has framed the window, the whole frame (title
  // bar included) must lie on a screen too.
  const QRect client = geometry();
  const QRect frame = frameGeometry();
  if (frame == client) return;
  m_checkFrame = false;
  const TMargins margins{client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                         frame.bottom() - client.bottom()};
  const TRect placed =
      PlaceOnScreens(TRect{client.x(), client.y(), client.width(), client.height()}, margins, ScreenAreas());
  if (placed.Left != client.x() || placed.Top != client.y()) setGeometry(placed.Left, placed.Top, width(), height());
}

void TForm1::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (!m_shown || !isVisible()) return;
  // The place is a choice too: kept as soon as the window got there.
  ChoiceMade("Top", int32_t{geometry().y()});
  ChoiceMade("Left", int32_t{geometry().x()});
}

// ---------------------------------------------------------------------------
// Window shown, window closes.

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (m_shown) return;
  m_shown = true;
  // Without a stored position the window starts centred.
  if (!m_checkFrame) {
    if (QScreen* primary = QApplication::primaryScreen()) {
      const QRect area = primary->availableGeometry();
      move(area.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
  }
  // The frame is known at once on some platforms, a little later under a
  // window manager; the places a manager reports while it frames the window
  // are passing ones, so the check waits for the window to settle.
  if (m_checkFrame) {
    KeepFrameOnScreen();
    QTimer::singleShot(kFrameSettleMs, this, [this] {
      if (m_checkFrame) KeepFrameOnScreen();
    });
  }
  m_restoring = true;
  try {
    WindowShown();
  } catch (...) {
    SayAtStart(true, ErrorText(std::current_exception()));
  }
  m_restoring = false;
  // What is wrong with the store is said once, in the window.
  const std::string problem = m_settings->Problem();
  if (!problem.empty()) SayAtStart(false, problem);
  // The boxes come once the window is up: a box shown from here would
  // stand on an empty screen and keep the window from appearing.
  QTimer::singleShot(0, this, [this] {
    for (const auto& [error, text] : m_startMessages) {
      if (error) {
        ShowErrorBox(text);
      } else {
        cp::ShowMessageBox(kApplicationTitle, text);
      }
    }
    m_startMessages.clear();
    m_started = true;
  });
}

void TForm1::SayAtStart(bool error, const std::string& text) { m_startMessages.emplace_back(error, text); }

void TForm1::WindowShown() {
  InfoTimer->start();
  TrackBar1->setValue(ReadSetting("Loudness", int32_t{TrackBar1->value()}).AsInteger());
  LoudnessChanged(TrackBar1->value());
  CheckBox1->setChecked(ReadSetting("Light", CheckBox1->isChecked()).AsBoolean());
  chb_comp->setChecked(ReadSetting("Comp", chb_comp->isChecked()).AsBoolean());
  const int bank = ReadSetting("rgbank", int32_t{0}).AsInteger();
  if (bank >= 0 && bank < kBanks && bank != m_bank) {
    // The bank's carts are restored once, with the last step.
    rg_bankGroup->button(bank)->setChecked(true);
    m_bank = bank;
  }
  m_dialogDirectory = ReadSetting(DirectoryValueName(m_bank), std::string()).AsString();
  UseStoredDevice();
  const int mode = ReadSetting("CBMode out", int32_t{cmThread}).AsInteger();
  if (mode >= cmWindow && mode <= cmThread) MMWaveOut1->SetCallBackMode(static_cast<TMMCBMode>(mode));
  LightSwitch(CheckBox1->isChecked());
  if (m_windows.RestoreSkin) {
    const int current = m_windows.SkinIndex ? m_windows.SkinIndex() : 11;
    m_windows.RestoreSkin(ReadSetting("skin", int32_t{current}).AsInteger());
  }
  if (DSPPlugin->LoadPlugIn(PlugInFile)) {
    WritePlugInSettings();
    // A plug-in that fails to start is shown, and the player plays
    // unprocessed with its slots restored.
    try {
      StartPlugIn();
    } catch (...) {
      SayAtStart(true, ErrorText(std::current_exception()));
    }
  } else {
    SayAtStart(false, kPlugInFailedText);
  }
  // The slots are restored also without the plug-in: a button that shows a
  // cart plays it.
  RestoreSlots();
}

void TForm1::UseStoredDevice() {
  const int stored = ReadSetting("DeviceID out", int32_t{MapperId}).AsInteger();
  if (stored >= MapperId && stored < MMWaveOut1->NumDevs()) {
    MMWaveOut1->SetDeviceID(stored);
    return;
  }
  // A device that is gone (unplugged, renumbered) must not keep every Play
  // silent: the default device plays, and the user hears why once. The
  // stored choice stays, for the day the device is back.
  MMWaveOut1->SetDeviceID(MapperId);
  if (MMWaveOut1->NumDevs() <= 0) return;
  SayAtStart(false, "The output device " + std::to_string(stored) +
                             " chosen under Settings / Wave Out device is not there. Cuewell plays on the default "
                             "device (" + TMMWaveOut::WaveOutDeviceName(MapperId) + ") instead.");
}

void TForm1::StartPlugIn() {
  DSPPlugin->OpenPlugIn();
  DSPPlugin->SelectModule(0);
  DSPPlugin->InitModule();
  DSPPlugin->SetEnabled(chb_comp->isChecked());
  DSPPlugin->InitModule();
}

void TForm1::WritePlugInSettings() {
  // Queued like every write; the values equal the plug-in's own defaults, so
  // a plug-in that reads before the store took them plays the same.
  if (m_settings->Saves())
    cp::RegWriteQueue().Write(m_settings->File(), HKEY_LOCAL_MACHINE, kEnhancerSettingsKey,
                              PlayerEnhancerSettingValues());
}

void TForm1::closeEvent(QCloseEvent* event) {
  StoreSettings();
  event->accept();
  // Closing the main window ends the program, whatever other window of it
  // is still up (the info window in the first seconds, for one).
  if (m_windows.HideInfo) m_windows.HideInfo();
  QCoreApplication::quit();
}

// ---------------------------------------------------------------------------
// Operations.

void TForm1::Action(const std::function<void()>& handler) { Guarded(handler); }

int TForm1::CurrentBank() const { return m_bank; }

void TForm1::Load(int slot) {
  // Every Load opens a fresh dialog, in the folder the last Load took its
  // file from (the stored start directory at first).
  std::string path;
  if (m_windows.ChooseFile) {
    path = m_windows.ChooseFile(m_dialogDirectory);
  } else {
    TOpenDialog dialog(m_dialogDirectory, this);
    if (dialog.exec() == QDialog::Accepted) path = dialog.SelectedPath();
  }
  if (path.empty()) return;
  const cp::FileCheck check = cp::CheckRegularFileWithin(path, kFileCheckWaitMs);
  if (!check.Ok()) throw std::runtime_error(CartCheckMessage(m_bank, slot, path, check));
  try {
    SetSlotFile(slot, path);
  } catch (const std::exception& e) {
    throw std::runtime_error(CartLoadMessage(m_bank, slot, path, e.what()));
  }
  m_carts.SetFile(slot, path);
  PlayButton(slot)->setText(QString::fromStdString(cp::DisplayFileName(FileNamePart(path))));
  WriteSetting(SlotValueName(m_bank, slot), path);
  // The folder of the chosen file, so the dialog reopens there.
  m_dialogDirectory = FolderPart(path);
  WriteSetting(DirectoryValueName(m_bank), m_dialogDirectory);
}

void TForm1::Play(int slot) {
  // Exactly the cart the button shows; a slot without one plays nothing and
  // leaves what plays on air.
  const std::string file = m_carts.File(slot);
  if (file.empty()) return;
  // A file that is gone, a pipe, a share that does not answer: said before
  // anything on air is touched.
  const cp::FileCheck check = cp::CheckRegularFileWithin(file, kFileCheckWaitMs);
  if (!check.Ok()) throw std::runtime_error(CartCheckMessage(m_bank, slot, file, check));
  CloseOutput();
  m_playingSlot = slot;
  ResetAllSlots();
  SetPlayCaptionRed(slot, true);
  MMConnector1->SetLevel(1, MMLevel(slot));
  try {
    SetSlotFile(slot, file);
  } catch (const std::exception& e) {
    SetPlayCaptionRed(slot, false);
    throw std::runtime_error(CartLoadMessage(m_bank, slot, file, e.what()));
  }
  MMAudioFile(slot)->SetEnabled(true);
  m_playLength = MMAudioFile(slot)->Length();
  ++m_plays;
  m_onAir = true;
  m_endPosted = false;
  try {
    MMWaveOut1->Start();
  } catch (const std::exception& e) {
    // A device that failed to start is left closed, ready for the next Play.
    CloseOutput();
    SetPlayCaptionRed(slot, false);
    throw std::runtime_error(CartLoadMessage(m_bank, slot, file, e.what()));
  }
}

void TForm1::Stop(int slot) {
  MMAudioFile(slot)->SetEnabled(false);
  MMAudioFile(slot)->SetPosition(0);
  ProgressBar(slot)->setValue(0);
  CloseOutput();
}

void TForm1::Clear(int slot) {
  SetSlotFile(slot, std::string());
  m_carts.SetFile(slot, std::string());
  PlayButton(slot)->setText(QStringLiteral("Start"));
  WriteSetting(SlotValueName(m_bank, slot), std::string());
}

void TForm1::BankChange(int bank) {
  m_bank = bank;
  for (int n = 1; n <= kSlots; ++n) PlayButton(n)->setText(QStringLiteral("Play"));
  CloseOutput();
  ResetAllSlots();
  RestoreSlots();
}

void TForm1::LoudnessChanged(int value) { MMVolume1->SetVolume(value); }

void TForm1::CompressorSwitch(bool checked) { DSPPlugin->SetEnabled(checked); }

void TForm1::LightSwitch(bool checked) {
  MMLight1->SetVisible(checked);
  MMLight2->SetVisible(checked);
  MMLight1View->setVisible(checked);
  MMLight2View->setVisible(checked);
  resize(width(), checked ? kHeightWithLights : kHeightWithoutLights);
}

void TForm1::CloseOutput() {
  m_onAir = false;
  // Returns with the device closed, so the next Start opens it afresh.
  MMWaveOut1->Close();
}

void TForm1::ShowPosition(int slot, int32_t ms) {
  ProgressBar(slot)->setValue(ms);
  // Cycles come with every pump tick (every 2 ms); the label is only touched
  // when its text changes.
  std::string text = TimeToTextMs(ms);
  if (text != m_timeText) {
    m_timeText = std::move(text);
    Label1->setText(QString::fromStdString(m_timeText));
  }
}

void TForm1::DisplayUpdate() {
  if (m_playingSlot <= 0) return;
  const int slot = m_playingSlot;
  if (m_onAir) {
    TMMWaveMixer* sub = MMWaveMixer((slot - 1) / 4 + 1);
    const int port = (slot - 1) % 4;
    if (sub->PortFinished(port)) {
      // Everything of the cart is delivered: its position is its whole
      // length (the closed source would read 0, or short of the end).
      ShowPosition(slot, m_playLength);
      const WAVEFORMATEX* format = MMWaveOut1->WaveFormat();
      if (m_endPosted || !format) return;
      const int64_t heard = TimeToSamples(format, MMWaveOut1->GetPosition(), MMWaveOut1->TimeFormat());
      if (heard < sub->PortConsumed(port) + MsToSamples64(format, kEndMarginMs)) return;
      // Ended outside the connector's own cycle, which must not close the
      // device under itself.
      m_endPosted = true;
      QTimer::singleShot(0, this, [this, play = m_plays] { Action([this, play] { CartEnded(play); }); });
      return;
    }
  }
  ShowPosition(slot, std::min(MMAudioFile(slot)->Position(), std::max(m_playLength, 0)));
}

void TForm1::CartEnded(uint64_t play) {
  // A Play, Stop or bank change since then owns the screen and the device.
  if (play != m_plays || !m_onAir) return;
  CloseOutput();
  SetPlayCaptionRed(m_playingSlot, false);
  ShowPosition(m_playingSlot, m_playLength);
}

void TForm1::ResetAllSlots() {
  for (int n = 1; n <= kSlots; ++n) {
    MMAudioFile(n)->SetEnabled(false);
    SetSlotFile(n, std::string());
    ProgressBar(n)->setValue(0);
  }
  for (int n = 1; n <= kSlots; ++n) SetPlayCaptionRed(n, false);
}

void TForm1::RestoreSlots() {
  // Exactly the stored carts: a slot without one stays empty. Every file is
  // checked at once within one bounded wait (a pipe or a share that does not
  // answer cannot hold the window), every usable cart is loaded, and every
  // slot that cannot play is named in one message.
  m_carts.Restore(*m_settings, m_bank);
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
    PlayButton(n)->setText(QString::fromStdString(cp::DisplayFileName(FileNamePart(paths[i]))));
    if (!checks[i].Ok()) {
      report(CartCheckMessage(m_bank, n, paths[i], checks[i]));
      continue;
    }
    try {
      SetSlotFile(n, paths[i]);
    } catch (const std::exception& e) {
      report(CartLoadMessage(m_bank, n, paths[i], e.what()));
    }
  }
  if (!errors.empty()) throw std::runtime_error(errors);
}

void TForm1::SetSlotFile(int slot, const std::string& path) {
  MMAudioFile(slot)->SetFileName(path);
  SetProgressMax(slot, MMAudioFile(slot)->Length());
}

void TForm1::SetProgressMax(int slot, int32_t lengthMs) {
  // A range of 0..0 would turn the bar into a busy indicator.
  ProgressBar(slot)->setRange(0, lengthMs > 0 ? lengthMs : 1);
}

void TForm1::SetPlayCaptionRed(int slot, bool red) {
  m_captionRed[static_cast<size_t>(slot - 1)] = red;
  // Red through the palette, and through the "playing" property, which every
  // skin styles with a red that stays readable on its Play button face.
  QPushButton* button = PlayButton(slot);
  QPalette pal = button->palette();
  pal.setColor(QPalette::ButtonText, red ? QColor(Qt::red) : button->parentWidget()->palette().color(QPalette::ButtonText));
  button->setPalette(pal);
  button->setProperty("playing", red);
  button->style()->unpolish(button);
  button->style()->polish(button);
}

}  // namespace cuewell::app
