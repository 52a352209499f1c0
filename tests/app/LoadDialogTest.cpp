// The Load dialog: what it lists, a typed path, a name that is not UTF-8,
// the folder it reopens in, and that nothing of it outlives a Load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/uOpenDialog.h"
#include "engine/output/MMWavOut.h"
#include "engine/sources/MMAudio.h"

using cuewell::app::TForm1;
using cuewell::app::TOpenDialog;
using namespace cuewell::apptest;

namespace {

QStringList Listed(const TOpenDialog& dialog) {
  QStringList names;
  for (int i = 0; i < dialog.FileList->count(); ++i) names << dialog.FileList->item(i)->text();
  return names;
}

TEST(OpenDialog, ListsFoldersThenFilesOfTheChosenTypeAndNoPipes) {
  TestEnvironment env;
  for (const char* name : {"b.MP3", "a.wav", "c.txt", "d.atx", "e.Mp2"}) {
    QFile f(env.Path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::mkdir(env.PathStd("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(env.PathStd("pipe.wav").c_str(), 0600), 0);
  TOpenDialog dialog(env.PathStd(""));
  EXPECT_EQ(dialog.windowTitle(), "Open");
  EXPECT_EQ(dialog.Folder(), env.PathStd(""));
  EXPECT_EQ(Listed(dialog), (QStringList{"sub", "a.wav", "b.MP3", "d.atx", "e.Mp2"}));
  dialog.FilterCombo->setCurrentIndex(2);
  EXPECT_EQ(Listed(dialog), (QStringList{"sub", "b.MP3", "e.Mp2"}));
  dialog.FilterCombo->setCurrentIndex(0);

  // A typed folder is entered, Up leaves it; a name that is not there is
  // named in the dialog, which stays.
  dialog.NameEdit->setText("sub");
  dialog.Open();
  EXPECT_EQ(dialog.Folder(), env.PathStd("sub"));
  EXPECT_TRUE(Listed(dialog).isEmpty());
  dialog.UpButton->click();
  EXPECT_EQ(dialog.Folder(), env.PathStd(""));
  dialog.NameEdit->setText("nope.wav");
  dialog.Open();
  EXPECT_TRUE(dialog.StatusLabel->text().contains("No such file or directory")) << dialog.StatusLabel->text().toStdString();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  dialog.NameEdit->setText(env.Path("pipe.wav"));
  dialog.Open();
  EXPECT_TRUE(dialog.StatusLabel->text().contains("named pipe")) << dialog.StatusLabel->text().toStdString();
  ASSERT_TRUE(dialog.SelectListed("b.MP3"));
  EXPECT_EQ(dialog.NameEdit->text(), "b.MP3");
  dialog.Open();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.SelectedPath(), env.PathStd("b.MP3"));
}

class LoadDialog : public PlayerTest {};

// A Load by a typed path leaves nothing on screen that could take the next
// click or key: F1 right after it plays the cart.
TEST_F(LoadDialog, ATypedPathLeavesNothingBehind) {
  m_env.SetWaveOut("null");
  const QString cart = MakeCart(m_env, "cart.wav");
  TForm1& f = Start();
  m_answers.AnswerDialogs = false;
  bool typed = false;
  QTimer::singleShot(0, &f, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    QTest::keyClicks(edit, cart);
    QTest::qWait(200);  // time for a completion popup to appear
    QTest::keyClick(edit, Qt::Key_Return);
    typed = true;
  });
  QTest::mouseClick(f.LoadButton(1), Qt::LeftButton);
  ASSERT_TRUE(typed);
  EXPECT_EQ(f.PlayButton(1)->text(), "cart.wav");
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  QTest::keyClick(f.windowHandle(), Qt::Key_F1);
  EXPECT_EQ(f.PlayingSlot(), 1);
  EXPECT_TRUE(f.OnAir());
}

// A name written by an older system in Latin-1 is listed, shown readably,
// loaded as the bytes it is and played.
TEST_F(LoadDialog, ALatin1NameIsListedAndPlays) {
  m_env.SetWaveOut("null");
  const std::string latin1 = m_env.PathStd("") + "/Caf\xE9 Jingle.wav";
  ASSERT_EQ(std::rename(MakeCart(m_env, "made.wav").toStdString().c_str(), latin1.c_str()), 0);
  TForm1& f = Start();
  m_answers.QueueRawFile(latin1);
  QTest::mouseClick(f.LoadButton(3), Qt::LeftButton);
  EXPECT_EQ(f.PlayButton(3)->text(), QString::fromUtf8("Caf\xC3\xA9 Jingle.wav"));
  EXPECT_EQ(f.SlotFile(3), latin1);
  EXPECT_EQ(StoredText("0File3"), latin1);
  QTest::mouseClick(f.PlayButton(3), Qt::LeftButton);
  EXPECT_TRUE(f.OnAir());
  EXPECT_EQ(f.MMAudioFile(3)->FileName(), latin1);
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("\n").toStdString();
  // Qt's own removal of the test's folder cannot see the name.
  f.CloseOutput();
  std::remove(latin1.c_str());
}

// The bank keeps the folder of the last file loaded, and the dialog opens
// there: at the next Load, and after a restart.
TEST_F(LoadDialog, TheDialogReopensWhereTheLastCartCameFrom) {
  ASSERT_EQ(::mkdir(m_env.PathStd("jingles").c_str(), 0700), 0);
  const QString cart = MakeCart(m_env, "jingles/top.wav", 1);
  TForm1& f = Start();
  m_answers.QueueFile(cart);
  QTest::mouseClick(f.LoadButton(5), Qt::LeftButton);
  EXPECT_EQ(StoredText("0Directory"), m_env.PathStd("jingles"));
  QTest::mouseClick(f.LoadButton(6), Qt::LeftButton);  // cancelled
  TForm1& g = Restart();
  QTest::mouseClick(g.LoadButton(7), Qt::LeftButton);  // cancelled
  ASSERT_EQ(m_answers.DialogFolders().size(), 3u);
  EXPECT_EQ(m_answers.DialogFolders()[1], m_env.PathStd("jingles"));
  EXPECT_EQ(m_answers.DialogFolders()[2], m_env.PathStd("jingles"));
}

}  // namespace
