#pragma once
// The output preferences dialog: the playback device and the callback method
// of the player's output device, stored for the next start. Main thread.
#include <QDialog>
#include <functional>
#include <string>

#include "engine/core/MMUtils.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TMMWaveOut;

namespace cuewell::app {

class TfDrvOut : public QDialog {
  Q_OBJECT
 public:
  // device: the output device the dialog edits; it outlives the dialog.
  explicit TfDrvOut(TMMWaveOut* device, QWidget* parent = nullptr);

  // Fills the list and the buttons from the device; runs each time the
  // dialog appears.
  void LoadFromDevice();
  // OK: hands the choice to the device, stores what it accepted, closes. An
  // open device refuses the change; its message is shown and the dialog
  // stays, with nothing stored.
  void ApplyAndStore();

  QTabWidget* PageControl = nullptr;
  QGroupBox* PlaybackDevice = nullptr;
  QComboBox* PlayCombo = nullptr;
  QGroupBox* PlaybackCallback = nullptr;
  QRadioButton* radioWindow = nullptr;
  QRadioButton* radioThread = nullptr;
  QRadioButton* radioInterrupt = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  // Where OK's choices go: the player window's settings in the program;
  // straight into the store when unset.
  std::function<void(const std::string& name, const TMMVariant& value)> StoreSetting;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  TMMWaveOut* m_device;
};

}  // namespace cuewell::app
