/*
 * Maps fourteen skin indexes to style sheet files and readable names, finds a skin's file in the
 * searched folders and applies it as the application's style sheet. TfOutfitSpec is a tool window
 * of radio items in a button group whose ids are the skin indexes. A click goes through
 * SetItemIndex, which applies the skin and stores the index through StoreSetting. The name label
 * follows the selected item, and follows the item under the pointer through the event filter. The
 * three tables must stay in one order, since a single index reads all three.
 */
#include "app/uOutfit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

#include "app/Unit1.h"
#include "engine/core/MMUtils.h"

#ifndef CUEWELL_SKIN_DIR
// Left empty, no install-prefix folder is searched, because SkinFolders skips empty paths.
#define CUEWELL_SKIN_DIR ""
#endif

namespace cuewell::app {

namespace {

// Item index -> file: dark studio looks first, then light ones, the two
// high-contrast looks, and the rest.
constexpr const char* kSkinFiles[kSkinCount] = {
    "skin01-charcoal.qss",      "skin02-midnight.qss",      "skin03-forest.qss",
    "skin04-aubergine.qss",     "skin05-daylight.qss",      "skin06-paper.qss",
    "skin07-sky.qss",           "skin08-mint.qss",          "skin09-contrast-dark.qss",
    "skin10-contrast-light.qss", "skin11-console.qss",      "skin12-on-air.qss",
    "skin13-classic.qss",       "skin14-ember.qss",
};

// What each item looks like, shown as the item's tool tip.
constexpr const char* kSkinTitles[kSkinCount] = {
    "Charcoal: dark grey with amber",   "Midnight: navy with cyan",
    "Forest: dark green",               "Aubergine: dark plum with lilac",
    "Daylight: light grey with blue",   "Paper: cream and ink",
    "Sky: light blue",                  "Mint: light green",
    "High contrast: white on black",    "High contrast: black on white",
    "Console: brushed steel",           "On Air: slate studio",
    "Classic: silver",                  "Ember: dark brown with orange",
};

// What the chooser calls each skin, beside its item.
constexpr const char* kSkinNames[kSkinCount] = {
    "Charcoal",
    "Midnight",
    "Forest",
    "Aubergine",
    "Daylight",
    "Paper",
    "Sky",
    "Mint",
    "High Contrast Dark",
    "High Contrast Light",
    "Console",
    "On Air",
    "Classic",
    "Ember",
};

}  // namespace

QString SkinName(int index) {
  if (index < 0 || index >= kSkinCount) return {};
  return QString::fromLatin1(kSkinNames[index]);
}

QString SkinFileName(int index) {
  if (index < 0 || index >= kSkinCount) return {};
  return QString::fromLatin1(kSkinFiles[index]);
}

QStringList SkinFolders() {
  QStringList folders;
  auto add = [&folders](const QString& folder) {
    if (folder.isEmpty()) return;
    // Cleaning resolves "..", so a program in "/opt/x/bin" searches "/opt/x/share/cuewell/skins".
    // Duplicates are detected after cleaning.
    const QString clean = QDir::cleanPath(folder);
    if (!folders.contains(clean)) folders << clean;
  };
  const QString program = QCoreApplication::applicationDirPath();
  if (!program.isEmpty()) {
    add(program + "/skins");
    add(program + "/../share/cuewell/skins");
  }
  add(QString::fromUtf8(CUEWELL_SKIN_DIR));
  return folders;
}

QString SkinFilePath(int index) {
  const QString name = SkinFileName(index);
  if (name.isEmpty()) return {};
  for (const QString& folder : SkinFolders()) {
    const QString path = folder + "/" + name;
    // The first folder holding the file wins, so folder order is priority order.
    if (QFileInfo(path).isFile()) return path;
  }
  return {};
}

bool ApplySkinFile(const QString& path) {
  if (path.isEmpty()) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  // Skins are a few kilobytes; a huge file is not a skin.
  const QByteArray sheet = file.read(1 << 20);
  // A sheet of only whitespace is rejected too, so it cannot wipe the current look.
  if (sheet.trimmed().isEmpty() || !file.atEnd()) return false;
  // In a process without a QApplication, such as a non-widget test, nothing is applied.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return false;
  app->setStyleSheet(QString::fromUtf8(sheet));
  return true;
}

TfOutfitSpec::TfOutfitSpec(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowStaysOnTopHint) {
  setObjectName("fOutfitSpec");
  setWindowTitle("Bars preference");
  setFixedSize(229, 334);

  StatusBar1 = new QLabel("Program Skins ", this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setAlignment(Qt::AlignCenter);
  StatusBar1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  StatusBar1->setGeometry(15, 5, 200, 19);

  rg_skin = new QGroupBox(" Program Skins ", this);
  rg_skin->setObjectName("rg_skin");
  rg_skin->setGeometry(15, 32, 200, 257);
  m_group = new QButtonGroup(this);
  m_group->setExclusive(true);
  // Two columns, filled column by column: Skin1..Skin7, then Skin8..Skin14.
  constexpr int kPerColumn = (kSkinCount + 1) / 2;
  // kPerColumn is (14 + 1) / 2 = 7 and the row height is 229 / 7 = 32 in integer steps. Item 8
  // (index 7) thus sits in column 1 at x = 105, y = 22.
  const int rowHeight = (257 - 28) / kPerColumn;
  for (int i = 0; i < kSkinCount; ++i) {
    auto* item = new QRadioButton(QStringLiteral("Skin%1").arg(i + 1), rg_skin);
    item->setObjectName(QStringLiteral("Skin%1").arg(i + 1));
    item->setToolTip(QString::fromLatin1(kSkinTitles[i]));
    item->setAccessibleName(QStringLiteral("Skin%1, %2").arg(i + 1).arg(SkinName(i)));
    item->setGeometry(10 + (i / kPerColumn) * 95, 22 + (i % kPerColumn) * rowHeight, 88, rowHeight);
    // The button id is the skin index, so idClicked hands SetItemIndex the index directly.
    m_group->addButton(item, i);
    Items[static_cast<size_t>(i)] = item;
  }
  // setChecked does not emit idClicked, so the default is only marked here: nothing is applied or
  // stored at construction.
  Items[kDefaultSkin]->setChecked(true);
  connect(m_group, &QButtonGroup::idClicked, this, &TfOutfitSpec::SetItemIndex);
  // The readable name of the item selected, or of the one the pointer is on,
  // beside Okay (the items' own captions are their stored numbers).
  SkinNameLabel = new QLabel(SkinName(kDefaultSkin), this);
  SkinNameLabel->setObjectName("SkinName");
  SkinNameLabel->setGeometry(15, 296, 115, 25);
  QFont nameFont = SkinNameLabel->font();
  nameFont.setBold(true);
  SkinNameLabel->setFont(nameFont);
  for (int i = 0; i < kSkinCount; ++i) {
    // toggled fires for programmatic checks as well, so the label also follows SetItemIndex.
    connect(Items[static_cast<size_t>(i)], &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) SkinNameLabel->setText(SkinName(i));
    });
    Items[static_cast<size_t>(i)]->installEventFilter(this);
  }

  Button1 = new QPushButton("Okay", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(136, 296, 75, 25);
  // Okay only hides the window; the choice was already applied and stored on the click.
  connect(Button1, &QPushButton::clicked, this, &QWidget::hide);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres the window on the primary screen's available area.
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TfOutfitSpec::SetItemIndex(int index) {
  // An index out of range changes nothing and stores nothing.
  if (index < 0 || index >= kSkinCount) return;
  m_itemIndex = index;
  Items[static_cast<size_t>(index)]->setChecked(true);
  // A missing or unreadable file keeps the current look, unreported; the
  // choice is stored all the same.
  ApplySkin();
  // The index is stored as a 32-bit integer under "skin".
  StoreSettingWith(StoreSetting, "skin", TMMVariant(static_cast<int32_t>(index)));
}

bool TfOutfitSpec::eventFilter(QObject* watched, QEvent* event) {
  // Pointing at an item names it; leaving it names the selected one again.
  for (int i = 0; i < kSkinCount; ++i) {
    if (watched != Items[static_cast<size_t>(i)]) continue;
    if (event->type() == QEvent::Enter) SkinNameLabel->setText(SkinName(i));
    // Leaving an item restores the selected item's name, not the caption of the one just left.
    if (event->type() == QEvent::Leave) SkinNameLabel->setText(SkinName(m_itemIndex));
  }
  // Returns the base result, so the radio buttons still get their own enter and leave handling.
  return QWidget::eventFilter(watched, event);
}

bool TfOutfitSpec::ApplySkin() { return ApplySkinFile(SkinFilePath(m_itemIndex)); }

}  // namespace cuewell::app
