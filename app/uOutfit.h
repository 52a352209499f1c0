#pragma once
// The skin chooser and the styling engine behind it. A skin is a Qt style
// sheet; selecting one of the fourteen items applies its file to the whole
// application at once and stores the item index as "skin". Main thread.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "engine/core/MMUtils.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace cuewell::app {

constexpr int kSkinCount = 14;
// The item the chooser starts with (and a first start uses): "Skin12".
constexpr int kDefaultSkin = 11;

// The file name of skin item 0..13; empty outside.
QString SkinFileName(int index);
// The readable name of skin item 0..13 ("On Air", "Daylight"); empty outside.
// Shown beside the item, whose caption and stored index stay as they are.
QString SkinName(int index);
// The folders searched for skin files, in order: "skins" beside the program,
// then the installed share/cuewell/skins relative to the program, then the
// one under the configured install prefix.
QStringList SkinFolders();
// The first existing file of skin item index in SkinFolders(); empty when
// there is none.
QString SkinFilePath(int index);
// The styling engine: reads the style sheet at path and applies it to the
// application. False, with the look unchanged, when the file is missing,
// unreadable or empty.
bool ApplySkinFile(const QString& path);

class TfOutfitSpec : public QWidget {
  Q_OBJECT
 public:
  explicit TfOutfitSpec(QWidget* parent = nullptr);

  // The selected item of rg_skin (kDefaultSkin at first).
  int ItemIndex() const { return m_itemIndex; }
  // Selects item index (0..13; others are ignored) as a click would: applies
  // its skin and stores "skin", also when the item was already selected.
  void SetItemIndex(int index);
  // Applies the selected item's skin file; its result is ignored by callers,
  // as a missing skin keeps the current look.
  bool ApplySkin();

  QLabel* StatusBar1 = nullptr;
  QGroupBox* rg_skin = nullptr;
  std::array<QRadioButton*, kSkinCount> Items{};
  QPushButton* Button1 = nullptr;  // "Okay"
  QLabel* SkinNameLabel = nullptr;  // the selected item's readable name
  // Where "skin" goes: the player window's settings in the program;
  // straight into the store when unset.
  std::function<void(const std::string& name, const TMMVariant& value)> StoreSetting;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QButtonGroup* m_group = nullptr;
  int m_itemIndex = kDefaultSkin;
};

}  // namespace cuewell::app
