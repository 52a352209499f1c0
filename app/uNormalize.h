#pragma once
// The loudness normalisation dialog ("Settings" / "Loudness Normalisation"):
// on or off and the target loudness, handed to the player core on OK (which
// keeps them in the player's key). Main thread.
#include <QDialog>
#include <cstdint>
#include <functional>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace cuewell::player {
class TPlayer;
}

namespace cuewell::app {

class TfNormalize : public QDialog {
  Q_OBJECT
 public:
  explicit TfNormalize(QWidget* parent = nullptr);

  // Shows the choice in force; a target that is not offered shows the
  // default.
  void SetChoice(bool enabled, int32_t targetLufs);
  bool Enabled() const;
  int32_t Target() const;

  QCheckBox* cb_normalize = nullptr;
  QComboBox* cmb_target = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  // OK: the choice, for the player core.
  std::function<void(bool enabled, int32_t targetLufs)> Apply;
};

// The menu's entry: the dialog with the player's choice, window-modal
// without waiting in a loop of its own (the carts play on); OK hands the
// choice to the player. It goes when closed.
TfNormalize* ShowNormalizeDialog(QWidget* parent, cuewell::player::TPlayer& player);

}  // namespace cuewell::app
