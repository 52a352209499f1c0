// The skin chooser with the shipped skins, the styling engine's refusals,
// and the info window with its picture and timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <cmath>

#include "AppTestSupport.h"
#include "app/uInfo.h"
#include "app/Unit1.h"
#include "app/uOutfit.h"
#include "engine/core/MMUtils.h"

using namespace cuewell::app;
using cuewell::apptest::TestEnvironment;
using cuewell::apptest::WaitUntil;

namespace {

// The application's look is process-wide: every test leaves none behind.
struct NoSkinAfter {
  // Each test declares this after its TestEnvironment, so the sheet is dropped before the settings
  // are torn down.
  ~NoSkinAfter() { qApp->setStyleSheet(QString()); }
};

double Luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour always goes on top, so the order of arguments does not matter. The ratio runs
// from 1 for equal colours to 21 for white on black: 1.05 / 0.05.
double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colours a widget is drawn with once the current skin has styled it.
QColor Colour(QWidget* w, QPalette::ColorRole role) {
  // Polishing first lets the current style sheet set the palette before it is read.
  w->ensurePolished();
  return w->palette().color(role);
}

}  // namespace

TEST(Skins, EveryShippedSkinIsFoundDistinctAndLegible) {
  TestEnvironment settings;
  NoSkinAfter restore;
  QWidget window;
  auto* field = new QLineEdit("text", &window);
  auto* play = new QPushButton("Play", &window);
  // The dynamic properties give the sheet something to tell an idle slot button from a playing
  // one; the red caption checks below rely on that.
  play->setProperty("slotPlay", true);
  auto* playing = new QPushButton("Play", &window);
  playing->setProperty("slotPlay", true);
  playing->setProperty("playing", true);
  auto* group = new QGroupBox("Group", &window);
  auto* disabled = new QRadioButton("Interrupt", group);
  // A greyed radio inside a group box, checked later against the group's own background.
  disabled->setEnabled(false);

  QSet<QString> looks;
  // Each skin must resolve to a file, apply, and become the application's sheet word for word.
  for (int i = 0; i < kSkinCount; ++i) {
    const QString path = SkinFilePath(i);
    ASSERT_FALSE(path.isEmpty()) << "skin " << i << " not found in " << SkinFolders().join(", ").toStdString();
    ASSERT_TRUE(ApplySkinFile(path)) << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(file.readAll()));
    // Re-style the widgets under this sheet.
    for (QWidget* w : window.findChildren<QWidget*>()) {
      // Widgets polished under the previous skin keep its palette until they are unpolished and
      // polished again. findChildren leaves out the window itself, so it is redone on its own
      // below.
      w->style()->unpolish(w);
      w->style()->polish(w);
    }
    window.style()->unpolish(&window);
    window.style()->polish(&window);
    const QColor bg = Colour(&window, QPalette::Window), fg = Colour(&window, QPalette::WindowText);
    const std::string name = SkinFileName(i).toStdString();
    // Thresholds: 7:1 for window and field text, 4.5:1 for button captions, 3:1 for greyed text.
    EXPECT_GE(Contrast(bg, fg), 7.0) << name;
    EXPECT_GE(Contrast(Colour(field, QPalette::Base), Colour(field, QPalette::Text)), 7.0) << name;
    EXPECT_GE(Contrast(Colour(play, QPalette::Button), Colour(play, QPalette::ButtonText)), 4.5) << name;
    // The playing slot's red caption on its button face.
    const QColor red = Colour(playing, QPalette::ButtonText);
    // A caption passes as red for, say, (1, 0, 0); orange (1, 0.65, 0) fails on green.
    EXPECT_GT(red.redF(), 0.6) << name;
    EXPECT_LT(red.greenF(), 0.5) << name;
    EXPECT_GE(Contrast(Colour(playing, QPalette::Button), red), 4.5) << name;
    // Greyed text still readable.
    EXPECT_GE(Contrast(Colour(group, QPalette::Window), Colour(disabled, QPalette::WindowText)), 3.0) << name;
    // The window's background, text and button face together form each skin's key. A set as large
    // as kSkinCount means no two skins share all three.
    looks.insert(bg.name() + fg.name() + Colour(play, QPalette::Button).name());
  }
  EXPECT_EQ(looks.size(), kSkinCount);
}

TEST(Skins, MissingUnreadableOrEmptyFilesChangeNothing) {
  TestEnvironment settings;
  NoSkinAfter restore;
  // A real skin goes on first, so any refused file that still changed the sheet would show.
  ASSERT_TRUE(ApplySkinFile(SkinFilePath(0)));
  const QString before = qApp->styleSheet();
  QFile empty(settings.Path("empty.qss"));
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();
  // A folder named like a skin cannot be read as a file; the empty QString is tried as well.
  QDir().mkpath(settings.Path("folder.qss"));
  for (const QString& path : {settings.Path("missing.qss"), settings.Path("empty.qss"),
                              settings.Path("folder.qss"), QString()}) {
    EXPECT_FALSE(ApplySkinFile(path)) << path.toStdString();
    EXPECT_EQ(qApp->styleSheet(), before) << path.toStdString();
  }
  // Indices outside 0..kSkinCount-1 give no path.
  EXPECT_TRUE(SkinFilePath(-1).isEmpty());
  EXPECT_TRUE(SkinFilePath(kSkinCount).isEmpty());
}

TEST(SkinChooser, SelectingAnItemAppliesAndStoresIt) {
  TestEnvironment settings;
  NoSkinAfter restore;
  TfOutfitSpec chooser;
  EXPECT_EQ(chooser.windowTitle(), "Bars preference");
  EXPECT_EQ(chooser.size(), QSize(229, 334));
  // Items count from 0 but are labelled from 1, so index 11 reads "Skin12".
  EXPECT_EQ(chooser.ItemIndex(), 11);
  EXPECT_TRUE(chooser.Items[11]->isChecked());
  EXPECT_EQ(chooser.Items[11]->text(), "Skin12");
  // Two columns, filled column by column.
  EXPECT_EQ(chooser.Items[6]->x(), chooser.Items[0]->x());
  EXPECT_GT(chooser.Items[7]->x(), chooser.Items[0]->x());
  EXPECT_EQ(chooser.Items[7]->y(), chooser.Items[0]->y());
  // Nothing is stored or applied before a choice.
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, kRegistryKey, "skin", TMMVariant(int32_t{-1})).AsInteger(), -1);
  EXPECT_TRUE(qApp->styleSheet().isEmpty());

  chooser.show();
  chooser.Items[0]->click();
  EXPECT_EQ(chooser.ItemIndex(), 0);
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, kRegistryKey, "skin", TMMVariant(int32_t{-1})).AsInteger(), 0);
  QFile first(SkinFilePath(0));
  ASSERT_TRUE(first.open(QIODevice::ReadOnly | QIODevice::Text));
  EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(first.readAll()));

  // Out of range: ignored.
  chooser.SetItemIndex(14);
  EXPECT_EQ(chooser.ItemIndex(), 0);
  chooser.Button1->click();
  EXPECT_FALSE(chooser.isVisible());
}

TEST(InfoWindow, ShowsItsPictureAndDetails) {
  TFrmInfo info;
  EXPECT_EQ(info.windowTitle(), "Programm Info");
  EXPECT_EQ(info.size(), QSize(545, 333));
  EXPECT_TRUE(info.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(info.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const QImage picture = DecodeJpeg(kInfoPictureJpeg, kInfoPictureJpegSize);
  ASSERT_EQ(picture.size(), QSize(227, 142));
  EXPECT_EQ(info.Image1->mapTo(&info, QPoint(0, 0)), QPoint(25, 12));
  EXPECT_EQ(info.Image1->size(), QSize(227, 142));
  // The slot on air in the picture's grid is red, its neighbours are not.
  const QColor onAir = picture.pixelColor(14 + 2 * 22 + 9, 22 + 1 * 22 + 9);
  const QColor idle = picture.pixelColor(14 + 1 * 22 + 9, 22 + 1 * 22 + 9);
  EXPECT_GT(onAir.red(), 180);
  EXPECT_LT(onAir.green(), 90);
  EXPECT_LT(idle.red(), 100);
  EXPECT_EQ(info.ProductName->text(), "Cuewell");
  EXPECT_EQ(info.ProductName->mapTo(&info, QPoint(0, 0)), QPoint(285, 21));
  EXPECT_TRUE(info.WebLabel->text().startsWith("https://"));
  EXPECT_TRUE(info.MailLabel->text().contains('@'));
}

TEST(InfoWindow, BrokenPicturesDecodeToNothing) {
  // These bytes do not start like a JPEG, so decoding must fail rather than produce an image.
  const unsigned char garbage[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  EXPECT_TRUE(DecodeJpeg(garbage, sizeof(garbage)).isNull());
  EXPECT_TRUE(DecodeJpeg(nullptr, 0).isNull());
  // A JPEG cut inside its header.
  EXPECT_TRUE(DecodeJpeg(kInfoPictureJpeg, 40).isNull());
}

TEST(InfoWindow, ContactLabelsOpenWithTheDesktopHandler) {
  TFrmInfo info;
  info.show();
  // Stand-ins for the desktop's browser and mail program.
  QTextBrowser web, mail;
  // Handlers send a click's URL to each browser's setSource slot, so source() records what was
  // opened and no program starts.
  QDesktopServices::setUrlHandler("https", &web, "setSource");
  QDesktopServices::setUrlHandler("mailto", &mail, "setSource");
  QTest::mouseClick(info.WebLabel, Qt::LeftButton);
  info.MailLabel->setFocus();
  // Return on the focused label is the keyboard way to open the mail link.
  QTest::keyClick(info.MailLabel, Qt::Key_Return);
  // The handlers are removed while web and mail still live, so the process-wide table keeps no
  // pointer to them.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("mailto");
  EXPECT_EQ(web.source(), QUrl(TFrmInfo::kWebAddress));
  EXPECT_EQ(mail.source(), QUrl(QStringLiteral("mailto:") + TFrmInfo::kMailAddress));
}
