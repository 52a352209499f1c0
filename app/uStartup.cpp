#include "app/uStartup.h"

#include "app/RemoteControl.h"
#include "app/uDrvOut.h"
#include "app/uHotky.h"
#include "app/uInfo.h"
#include "app/uOutfit.h"

#include <QApplication>
#include <memory>

namespace cuewell::app {

namespace {

// Shows a window of the process without blocking the main window.
void Present(QWidget* window) {
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

TPlayerWindows AttachPlayerWindows(TForm1& form, TFrmInfo* info) {
  TPlayerWindows w;
  w.Info = info;
  w.Outfit = new TfOutfitSpec(&form);
  w.Hotkeys = new TfHotkeys(&form);
  w.DrvOut = new TfDrvOut(form.MMWaveOut1, &form);
  TForm1Windows links;
  links.ShowSkinChooser = [outfit = w.Outfit] { Present(outfit); };
  links.ShowHotkeys = [hotkeys = w.Hotkeys] { Present(hotkeys); };
  links.ShowOutputPrefs = [drvOut = w.DrvOut] { Present(drvOut); };
  links.ShowInfo = [info] { Present(info); };
  links.HideInfo = [info] {
    if (info) info->hide();
  };
  links.SkinIndex = [outfit = w.Outfit] { return outfit->ItemIndex(); };
  // A stored index outside the items keeps the current item; the current
  // item's skin is applied once more either way.
  links.RestoreSkin = [outfit = w.Outfit](int index) {
    outfit->SetItemIndex(index);
    outfit->ApplySkin();
  };
  links.HotKey = [hotkeys = w.Hotkeys](int slot) { return hotkeys->Hotkey(slot); };
  AttachMidiLearn(form, *w.Hotkeys);
  form.SetWindows(std::move(links));
  // The dialogs' choices go through the window's settings and their queue.
  auto write = [&form](const std::string& name, const TMMVariant& value) { form.WriteSetting(name, value); };
  w.Outfit->StoreSetting = write;
  w.DrvOut->StoreSetting = write;
  return w;
}

int RunPlayer(const std::function<void(TForm1&, TPlayerWindows&)>& started) {
  // The info window is on screen, painted, before the main window exists;
  // the main window hides it 4000 ms after it was shown.
  std::unique_ptr<TFrmInfo> info = ShowInfoAtStart();
  int rc = 0;
  {
    TForm1 form;
    // The skin chooser, hotkey editor and output preferences, hidden.
    TPlayerWindows windows = AttachPlayerWindows(form, info.get());
    form.show();
    if (started) started(form, windows);
    rc = QApplication::exec();
  }
  // The window's own quit and Qt's quit on the last window closed may both
  // have asked: a second request still waiting would end the next event
  // loop of this process at once (a run after this one, in tests).
  QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
  return rc;
}

}  // namespace cuewell::app
