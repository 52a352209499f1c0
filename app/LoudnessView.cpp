/*
 * Keeps the bar hidden and inert until Progress gets a positive total, then sets its range to that
 * total and clamps done into it.
 */
#include "app/LoudnessView.h"

#include <algorithm>

namespace cuewell::app {

TLoudnessBar::TLoudnessBar(QWidget* parent) : QProgressBar(parent) {
  setObjectName(QStringLiteral("LoudnessBar"));
  setTextVisible(false);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setRange(0, 1);
  setValue(0);
  hide();
}

void TLoudnessBar::Progress(int done, int total) {
  if (total <= 0) {
    hide();
    return;
  }
  setRange(0, total);
  setValue(std::clamp(done, 0, total));
  show();
}

}  // namespace cuewell::app
