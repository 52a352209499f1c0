/*
 * Builds and runs the non-modal output preferences dialog for one output device: the playback
 * device list and the three callback-mode buttons. Each time the dialog is shown, showEvent
 * refills the controls from the device through LoadFromDevice, so edits left by Cancel never
 * survive a reopen. OK runs ApplyAndStore, which hands both choices to the device first and stores
 * settings only when the device took them without throwing. The combo index and the device ID
 * differ by one, because the first entry is the MapperId name.
 */
#include "app/uDrvOut.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>

#include "app/Unit1.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageBox.h"

namespace cuewell::app {

TfDrvOut::TfDrvOut(TMMWaveOut* device, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), m_device(device) {
  setObjectName("fDrvOut");
  setWindowTitle("Output Preferences");
  setFixedSize(363, 350);
  setModal(false);

  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl1");
  PageControl->setGeometry(4, 4, 333, 293);
  auto* page = new QWidget;
  page->setObjectName("TabSheet1");
  PageControl->addTab(page, "Audio");

  PlaybackDevice = new QGroupBox(" Playback Device ", page);
  PlaybackDevice->setObjectName("GroupBox1");
  PlaybackDevice->setGeometry(8, 8, 313, 96);
  auto* deviceLabel = new QLabel("Select audio device to use for playback ", PlaybackDevice);
  deviceLabel->setGeometry(12, 24, 290, 18);
  PlayCombo = new QComboBox(PlaybackDevice);
  PlayCombo->setObjectName("PlayCombo");
  PlayCombo->setEditable(false);
  PlayCombo->setGeometry(12, 50, 289, 26);

  PlaybackCallback = new QGroupBox(" Playback Callback ", page);
  PlaybackCallback->setObjectName("GroupBox2");
  PlaybackCallback->setGeometry(8, 116, 313, 132);
  auto* modeLabel = new QLabel("Select the callback method to be used", PlaybackCallback);
  modeLabel->setGeometry(12, 24, 290, 18);
  // Places the three buttons on one row at y 54, 98 pixels apart, inside the callback group box.
  auto radio = [this](const char* text, const char* name, int x) {
    auto* button = new QRadioButton(text, PlaybackCallback);
    button->setObjectName(name);
    button->setGeometry(x, 54, 96, 22);
    return button;
  };
  radioWindow = radio("Window", "radioWindow", 12);
  radioThread = radio("Thread", "radioThread", 110);
  radioInterrupt = radio("Interrupt", "radioInterrupt", 208);
  auto* hint = new QLabel("Changing this may improve stability of playback", PlaybackCallback);
  hint->setGeometry(12, 94, 290, 18);

  btnOk = new QPushButton("OK", this);
  btnOk->setObjectName("btnOk");
  btnOk->setGeometry(176, 310, 75, 25);
  // OK is the default button, so Enter in the dialog acts as OK.
  btnOk->setDefault(true);
  btnOk->setAutoDefault(true);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(262, 310, 75, 25);
  btnCancel->setAutoDefault(false);
  // Escape, Cancel and the close box all reject: nothing changes.
  connect(btnOk, &QPushButton::clicked, this, &TfDrvOut::ApplyAndStore);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfDrvOut::showEvent(QShowEvent* e) {
  LoadFromDevice();
  // Centres the dialog on the screen it is on, before the base class shows it.
  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  QDialog::showEvent(e);
}

void TfDrvOut::LoadFromDevice() {
  PlayCombo->clear();
  // With no devices the list stays empty and the index is left at -1.
  if (m_device->NumDevs() > 0) {
    PlayCombo->addItem(QString::fromStdString(TMMWaveOut::WaveOutDeviceName(MapperId)));
    for (int32_t i = 0; i < m_device->NumDevs(); ++i) {
      PlayCombo->addItem(QString::fromStdString(TMMWaveOut::WaveOutDeviceName(i)));
    }
    // DeviceID -2 selects nothing (index -1).
    PlayCombo->setCurrentIndex(m_device->DeviceID() + 1);
  }
  // The Interrupt button is enabled only when IsWin95() returns true; its checked state is still
  // set below.
  radioInterrupt->setEnabled(IsWin95());
  switch (m_device->CallBackMode()) {
    case cmWindow: radioWindow->setChecked(true); break;
    case cmCallback: radioInterrupt->setChecked(true); break;
    case cmThread: radioThread->setChecked(true); break;
  }
}

void TfDrvOut::ApplyAndStore() {
  // When no button is checked, the mode falls through to cmCallback.
  const TMMCBMode mode = radioWindow->isChecked()   ? cmWindow
                         : radioThread->isChecked() ? cmThread
                                                    : cmCallback;
  try {
    // Reverses the +1 offset of LoadFromDevice: index 0 gives -1, and an empty selection (-1)
    // gives -2.
    m_device->SetDeviceID(PlayCombo->currentIndex() - 1);
    m_device->SetCallBackMode(mode);
  } catch (const std::exception& error) {
    // The device is open (a slot was played while the dialog was up).
    platform::ShowMessageBox(windowTitle().toStdString(), error.what());
    return;
  }
  // Both settings are read back from the device, not from the controls, so the stored values are
  // the ones the device holds.
  StoreSettingWith(StoreSetting, "DeviceID out", TMMVariant(m_device->DeviceID()));
  StoreSettingWith(StoreSetting, "CBMode out", TMMVariant(static_cast<int32_t>(m_device->CallBackMode())));
  accept();
}

}  // namespace cuewell::app
