/*
 * Builds the loudness dialog from a check box and a list of target loudness values, and hands the
 * choice to the Apply callback when OK is pressed. ShowNormalizeDialog fills the dialog from the
 * player's current setting, points Apply at TPlayer::SetNormalize and opens it without blocking.
 * The dialog then deletes itself when it closes. The target list is enabled only while the check
 * box is ticked.
 */
#include "app/uNormalize.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "engine/sources/MMLoudness.h"
#include "player/Player.h"

namespace cuewell::app {

TfNormalize::TfNormalize(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fNormalize"));
  setWindowTitle(QStringLiteral("Loudness Normalisation"));

  auto* grid = new QGridLayout(this);
  cb_normalize = new QCheckBox(QStringLiteral("Play every cart at one loudness (EBU R128)"), this);
  cb_normalize->setObjectName(QStringLiteral("cb_normalize"));
  grid->addWidget(cb_normalize, 0, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Target:"), this), 1, 0);
  cmb_target = new QComboBox(this);
  cmb_target->setObjectName(QStringLiteral("cmb_target"));
  // Each item's data is the target itself, and its text shows the negated value after a
  // typographic minus, so a target of -23 is listed as "−23 LUFS".
  for (const int t : kNormalizeTargets) cmb_target->addItem(QStringLiteral("\u2212%1 LUFS").arg(-t), t);
  grid->addWidget(cmb_target, 1, 1);
  auto* note = new QLabel(QStringLiteral("Carts are measured in the background when they are loaded; one not yet "
                                         "measured plays unchanged and takes its level once it is. True peaks stay "
                                         "at or below \u22121 dBTP."),
                          this);
  note->setWordWrap(true);
  grid->addWidget(note, 2, 0, 1, 2);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnOk = new QPushButton(QStringLiteral("OK"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnOk->setDefault(true);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  grid->addLayout(buttons, 3, 0, 1, 2);

  // toggled fires only when the state changes, which is why SetChoice also enables the list
  // directly.
  connect(cb_normalize, &QCheckBox::toggled, cmb_target, &QWidget::setEnabled);
  connect(btnOk, &QPushButton::clicked, this, [this] {
    // Without an Apply callback, OK only closes the dialog.
    if (Apply) Apply(Enabled(), Target());
    accept();
  });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Starts off with the default target, so the widgets hold a valid state before any caller's
  // SetChoice.
  SetChoice(false, kDefaultNormalizeTarget);
}

void TfNormalize::SetChoice(bool enabled, int32_t targetLufs) {
  cb_normalize->setChecked(enabled);
  cmb_target->setEnabled(enabled);
  const int at = cmb_target->findData(targetLufs);
  // findData gives -1 for a target the list does not offer, and that case falls back to the
  // default's item.
  cmb_target->setCurrentIndex(at >= 0 ? at : cmb_target->findData(kDefaultNormalizeTarget));
}

bool TfNormalize::Enabled() const { return cb_normalize->isChecked(); }

// Reads the item data, not the shown text, so the sign and the unit never need parsing.
int32_t TfNormalize::Target() const { return cmb_target->currentData().toInt(); }

TfNormalize* ShowNormalizeDialog(QWidget* parent, cuewell::player::TPlayer& player) {
  auto* dialog = new TfNormalize(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->SetChoice(player.Normalize(), player.NormalizeTarget());
  // The player is captured by reference and must outlive the dialog, which may stay open for a
  // long time.
  dialog->Apply = [&player](bool enabled, int32_t target) { player.SetNormalize(enabled, target); };
  // open() is window-modal and returns at once, unlike exec(), so playback goes on while the
  // dialog is up.
  dialog->open();
  return dialog;
}

}  // namespace cuewell::app
