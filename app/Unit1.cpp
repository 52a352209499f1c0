#include "app/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMoveEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "app/LoudnessView.h"
#include "app/QtDIBView.h"
#include "app/QtPlatform.h"
#include "app/RemoteControl.h"
#include "app/SlotView.h"
#include "app/WindowPlacement.h"
#include "app/WindowScale.h"
#include "app/uHotky.h"
#include "app/uNormalize.h"
#include "app/uOpenDialog.h"
#include "display/MMConect.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMScale.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"

namespace cuewell::app {

namespace {

// Stop buttons of slots 1..16 (the form's numbering).
constexpr int kStopButton[kSlots] = {4, 6, 8, 10, 12, 18, 24, 30, 14, 20, 26, 32, 16, 22, 28, 33};
constexpr int kColumnLeft[4] = {24, 282, 541, 800};
constexpr int kSideLeft[4] = {176, 432, 691, 950};
constexpr int kBarLeft[4] = {24, 283, 542, 800};

namespace cp = cuewell::platform;
namespace pl = cuewell::player;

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
    : QMainWindow(parent), m_player(std::make_unique<pl::TPlayer>(static_cast<pl::TPlayerObserver*>(this))) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Cuewell"));
  // The 100% size; the window scales from 75% up (app/WindowScale).
  setMinimumSize(MinimumWindowSize(false));
  resize(1024, 750);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(192, 192, 192));  // silver
  setPalette(pal);
  setAutoFillBackground(true);

  MMVolume1 = m_player->Volume();
  DSPPlugin = m_player->PlugIn();
  MMWaveOut1 = m_player->WaveOut();
  BuildMenus();
  BuildControls();
  BuildDisplays();
  OperatorView = new TOperatorView(*this);
  WindowScale = new TWindowScale(
      *centralWidget(), [this] { return BaseClientHeight(CheckBox1->isChecked()); },
      [this](double s) {
        MMLevelScale1->SetFont(TMMFont{"Small Fonts", -static_cast<int>(std::lround(8 * s))});
      });

  PlaceAtStoredPosition();

  // The window sees every key press before its controls do: Escape and the
  // slots' hotkeys, while "Hotkeys" is checked.
  m_hotkeyFilter = new THotkeyFilter(
      this,
      THotkeyFilter::Callbacks{
          [this] { return cb_hotkey->isChecked(); },
          [this] { Action([this] { CloseOutput(); }); },
          [this](int n) { return m_windows.HotKey ? m_windows.HotKey(n) : TfHotkeys::DefaultHotkey(n); },
          [this](int n) { Action([this, n] { m_player->Play(n); }); },
      },
      this);
  qApp->installEventFilter(m_hotkeyFilter);
}

TForm1::~TForm1() {
  qApp->removeEventFilter(m_hotkeyFilter);
  // No remote command arrives once the closing has begun.
  m_remote.reset();
  // What is still queued gets its chance, for a bounded time.
  m_player->FlushSettings(kCloseFlushMs);
  // The device stops pulling before any stage of its chain goes away, and
  // the views let go of their displays before the displays go; the displays
  // go before the core's chain they hang on.
  CloseOutput();
  for (TQtDIBView* view : m_levelViews) view->SetControl(nullptr);
  for (TQtDIBView* view : {MMLevelScale1View, MMLight1View, MMLight2View}) view->SetControl(nullptr);
  m_components.reset();
  m_player.reset();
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
  mnuNormalize = settings->addAction(QStringLiteral("Loudness Normalisation"));
  mnuNormalize->setObjectName(QStringLiteral("mnuNormalize"));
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
  connect(mnuNormalize, &QAction::triggered, this,
          [this] { Action([this] { ShowNormalizeDialog(this, *m_player); }); });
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

    QPushButton* play = new TSlotButton(QStringLiteral("Play"), client);
    play->setObjectName(QStringLiteral("Button%1").arg(2 * n - 1));
    play->setGeometry(kColumnLeft[c], 8 + 120 * r, 145, 81);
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

    connect(play, &QPushButton::clicked, this, [this, n] { Action([this, n] { m_player->Play(n); }); });
    connect(m_load[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { Load(n); }); });
    connect(m_stop[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { m_player->Stop(n); }); });
    connect(m_clear[i], &QPushButton::clicked, this, [this, n] { Action([this, n] { m_player->Clear(n); }); });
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
  // The start's own steps set the controls from the core, which has applied
  // the stored values already (and with a store that could not be read,
  // there is nothing to overwrite).
  connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) {
    if (!m_restoring) Action([this, v] { m_player->SetLoudness(v); });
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
  LoudnessBar = new TLoudnessBar(client);
  LoudnessBar->setGeometry(544, 588, 145, 5);
  connect(rg_bankGroup, &QButtonGroup::idClicked, this, [this](int b) {
    // Only a click on another item is a bank change.
    if (b != m_player->Bank()) Action([this, b] { m_player->SetBank(b); });
  });

  chb_comp = new QCheckBox(QStringLiteral("Compressor/ Limiter/ Enhancer"), client);
  chb_comp->setObjectName(QStringLiteral("chb_comp"));
  chb_comp->move(801, 496);
  chb_comp->adjustSize();
  chb_comp->setChecked(true);
  connect(chb_comp, &QCheckBox::toggled, this, [this](bool on) {
    if (!m_restoring) Action([this, on] { m_player->SetCompressor(on); });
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

void TForm1::BuildDisplays() {
  m_components = std::make_unique<TMMComponent>();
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

  // The connectors hang behind the core's output: the played buffers feed the
  // meters and lights, and the trigger moves the playing slot's bar.
  MMConnector1 = new TMMConnector(owner);
  MMConnector1->SetName("MMConnector1");
  MMConnector1->SetInput(MMWaveOut1);
  MMConnector1->SetEnterIdle(false);
  MMConnector1->OnTrigger = [this](TMMConnector*) { DisplayUpdate(); };
  MMConnector2 = new TMMConnector(owner);
  MMConnector2->SetName("MMConnector2");
  MMConnector2->SetInput(MMConnector1);
  MMConnector2->SetEnterIdle(false);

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

void TForm1::ChoiceMade(const std::string& name, const TMMVariant& value) {
  // The start's own steps set the controls from the store: nothing to write
  // back (and with a store that could not be read, nothing to overwrite).
  if (!m_restoring) WriteSetting(name, value);
}

void TForm1::StoreSettings() {
  // The window's values join the core's in its one record.
  std::vector<cp::RegNamedValue> record;
  auto add = [&record](const char* name, const TMMVariant& value) { record.push_back({name, RegValueOf(value)}); };
  add("Light", CheckBox1->isChecked());
  add("Top", int32_t{geometry().y()});
  add("Left", int32_t{geometry().x()});
  add("WindowWidth", int32_t{width()});
  m_player->StoreRecord(std::move(record));
}

// ---------------------------------------------------------------------------
// Window place. "Top" / "Left" hold the client area's place on the screen:
// that is what a window is placed by before a window manager has framed it,
// so a stored place comes back exactly, whatever frame the manager draws.

void TForm1::PlaceAtStoredPosition() {
  const int top = ReadSetting("Top", int32_t{-32768}).AsInteger();
  const int left = ReadSetting("Left", int32_t{-32768}).AsInteger();
  // The size first: the place is kept on a screen for the size it has.
  const int storedWidth = ReadSetting("WindowWidth", int32_t{0}).AsInteger();
  if (storedWidth > 0) resize(WindowSizeFor(storedWidth, ReadSetting("Light", false).AsBoolean()));
  if (top == -32768 || left == -32768) return;
  const int height = WindowSizeFor(width(), ReadSetting("Light", false).AsBoolean()).height();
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

void TForm1::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!m_shown || !isVisible()) return;
  // The size is kept with the place.
  // (its height follows the width and the lights).
  ChoiceMade("WindowWidth", int32_t{width()});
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
  const std::string problem = m_player->StoreProblem();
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
  // The core applies what it keeps (and says what it must); the controls
  // then show it.
  m_player->Start(PlugInFile);
  // Remote control once the carts are restored; what cannot start is said.
  m_remote = std::make_unique<TRemoteControl>(*m_player);
  for (const std::string& text : m_remote->Start()) SayAtStart(false, text);
  TrackBar1->setValue(m_player->Loudness());
  chb_comp->setChecked(m_player->Compressor());
  rg_bankGroup->button(m_player->Bank())->setChecked(true);
  CheckBox1->setChecked(ReadSetting("Light", CheckBox1->isChecked()).AsBoolean());
  LightSwitch(CheckBox1->isChecked());
  if (m_windows.RestoreSkin) {
    const int current = m_windows.SkinIndex ? m_windows.SkinIndex() : 11;
    m_windows.RestoreSkin(ReadSetting("skin", int32_t{current}).AsInteger());
  }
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

void TForm1::Load(int slot) {
  // Every Load opens a fresh dialog, in the folder the last Load took its
  // file from (the stored start directory at first).
  std::string path;
  if (m_windows.ChooseFile) {
    path = m_windows.ChooseFile(DialogDirectory());
  } else {
    TOpenDialog dialog(DialogDirectory(), this);
    if (dialog.exec() == QDialog::Accepted) path = dialog.SelectedPath();
  }
  if (!path.empty()) m_player->Load(slot, path);
}

void TForm1::LightSwitch(bool checked) {
  MMLight1->SetVisible(checked);
  MMLight2->SetVisible(checked);
  MMLight1View->setVisible(checked);
  MMLight2View->setVisible(checked);
  // The 100% heights (kHeightWithLights, kHeightWithoutLights) at the
  // window's scale.
  setMinimumSize(MinimumWindowSize(checked));
  resize(WindowSizeFor(width(), checked));
}

// ---------------------------------------------------------------------------
// What the core reports.

void TForm1::SlotCaptionChanged(int slot, const std::string& caption) {
  PlayButton(slot)->setText(QString::fromStdString(caption));
  if (OperatorView) OperatorView->SlotChanged(slot);
}

void TForm1::SlotLengthChanged(int slot, int32_t lengthMs) {
  // A range of 0..0 would turn the bar into a busy indicator.
  ProgressBar(slot)->setRange(0, lengthMs > 0 ? lengthMs : 1);
  if (OperatorView) OperatorView->SlotChanged(slot);
}

void TForm1::SlotPositionChanged(int slot, int32_t ms) { ProgressBar(slot)->setValue(ms); }

void TForm1::PlayTimeChanged(int32_t ms) {
  // Cycles come with every pump tick (every 2 ms); the label is only touched
  // when its text changes.
  std::string text = TimeToTextMs(ms);
  if (text != m_timeText) {
    m_timeText = std::move(text);
    Label1->setText(QString::fromStdString(m_timeText));
  }
  if (OperatorView) OperatorView->PlayTimeChanged(ms);
}

void TForm1::PlayingSlotChanged(int slot) { MMConnector1->SetLevel(1, MMLevel(slot)); }

void TForm1::BankChanged(int bank) { rg_bankGroup->button(bank)->setChecked(true); }
void TForm1::LoudnessProgress(int done, int total) { LoudnessBar->Progress(done, total); }

void TForm1::SlotLoudnessChanged(int slot, const pl::TSlotLoudness& /*loudness*/) {
  if (OperatorView) OperatorView->SlotChanged(slot);
}

void TForm1::PlayerMessage(pl::TPlayerNote kind, const std::string& text) {
  const bool error = kind == pl::TPlayerNote::Error;
  if (m_restoring) {
    SayAtStart(error, text);
  } else if (error) {
    // The way of every error of a control's handler: the error box.
    cp::HandleException(std::make_exception_ptr(std::runtime_error(text)));
  } else {
    cp::ShowMessageBox(kApplicationTitle, text);
  }
}

void TForm1::SlotOnAirChanged(int slot, bool red) {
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
  if (OperatorView) OperatorView->OnAirChanged(slot, red);
}

}  // namespace cuewell::app
