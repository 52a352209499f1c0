#pragma once
// The player's windows besides the main one: made after the main window,
// hidden, owned by it, and handed to it for its menu, its start-up steps and
// its hotkeys. Main thread.
#include <functional>

#include "app/Unit1.h"

namespace cuewell::app {

class TFrmInfo;
class TfDrvOut;
class TfHotkeys;
class TfOutfitSpec;

struct TPlayerWindows {
  TFrmInfo* Info = nullptr;  // made before the main window; not owned by it
  TfOutfitSpec* Outfit = nullptr;
  TfHotkeys* Hotkeys = nullptr;
  TfDrvOut* DrvOut = nullptr;
};

// Creates the skin chooser, the hotkey editor and the output preferences
// dialog (hidden, children of form) and connects them and info to form.
// Call before the form is shown: showing it restores the stored skin.
TPlayerWindows AttachPlayerWindows(TForm1& form, TFrmInfo* info);

// The program's run (steps 2 to 6 of the start): shows the info window,
// makes the main window and the others, shows it and runs the application
// until the main window is closed, which ends the run whatever else is up.
// started, when set, is called once the main window is shown (tests drive
// the run from there). Returns the application's exit code.
int RunPlayer(const std::function<void(TForm1&, TPlayerWindows&)>& started = {});

}  // namespace cuewell::app
