#pragma once
// The window's share of loudness normalisation: a thin bar under the bank
// choice that shows the carts' measuring (done of total) while it runs and
// goes when it is over or a bank change cancelled it. It takes no focus and
// no clicks, so it never stands in the way of input. Main thread.
#include <QProgressBar>

namespace cuewell::app {

class TLoudnessBar : public QProgressBar {
 public:
  explicit TLoudnessBar(QWidget* parent = nullptr);
  // The core's report: (0, 0) hides the bar.
  void Progress(int done, int total);
};

}  // namespace cuewell::app
