// Loudness normalisation in the window: the settings dialog shows and hands
// over the choice (kept in the player's key), and the measuring bar shows while the carts are measured and goes
// when they are done or a bank change cancelled them.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "AppTestSupport.h"
#include "app/LoudnessView.h"
#include "app/Unit1.h"
#include "app/uNormalize.h"
#include "player/PlayerLoudness.h"

using namespace cuewell::app;
using namespace cuewell::apptest;
using cuewell::player::TLoudnessState;

namespace {

// Counts how often a widget was shown.
class ShowCounter : public QObject {
 public:
  int Shown = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++Shown;
    return false;
  }
};

TEST(NormalizeDialog, ShowsTheChoiceAndHandsItOverOnOkOnly) {
  struct Case {
    bool enabled;
    int32_t stored, shown;  // a target not offered shows the default
  };
  const Case cases[] = {{false, -23, -23}, {true, -18, -18}, {true, -16, -16}, {true, -20, -23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TfNormalize dialog;
    dialog.SetChoice(c.enabled, c.stored);
    EXPECT_EQ(dialog.Enabled(), c.enabled);
    EXPECT_EQ(dialog.Target(), c.shown);
    EXPECT_EQ(dialog.cmb_target->isEnabled(), c.enabled) << "the target only counts while on";
  }
  TfNormalize dialog;
  int applied = 0;
  std::pair<bool, int32_t> choice;
  dialog.Apply = [&](bool on, int32_t target) {
    ++applied;
    choice = {on, target};
  };
  dialog.cb_normalize->setChecked(true);
  EXPECT_TRUE(dialog.cmb_target->isEnabled());
  dialog.cmb_target->setCurrentIndex(dialog.cmb_target->findData(-16));
  EXPECT_EQ(dialog.cmb_target->currentText(), QStringLiteral("\u221216 LUFS"));
  dialog.btnCancel->click();
  EXPECT_EQ(applied, 0);
  dialog.btnOk->click();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(choice, std::make_pair(true, int32_t{-16}));
}

class NormalizeWindow : public PlayerTest {};

TEST_F(NormalizeWindow, TheMenuEntryKeepsTheChoiceInThePlayersKey) {
  TForm1& form = Start();
  EXPECT_FALSE(form.Player().Normalize()) << "off unless chosen";
  EXPECT_EQ(form.Player().NormalizeTarget(), -23);

  form.mnuNormalize->trigger();
  auto* dialog = form.findChild<TfNormalize*>(QStringLiteral("fNormalize"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return dialog->isVisible(); }));
  dialog->cb_normalize->setChecked(true);
  dialog->cmb_target->setCurrentIndex(dialog->cmb_target->findData(-18));
  dialog->btnOk->click();
  EXPECT_TRUE(form.Player().Normalize());
  EXPECT_EQ(form.Player().NormalizeTarget(), -18);
  EXPECT_EQ(StoredInt(cuewell::player::kNormalizeEnabledValue), 1);
  EXPECT_EQ(StoredInt(cuewell::player::kNormalizeTargetValue), -18);
  // The next start takes the choice back.
  TForm1& again = Restart();
  EXPECT_TRUE(again.Player().Normalize());
  EXPECT_EQ(again.Player().NormalizeTarget(), -18);
}

TEST_F(NormalizeWindow, TheBarShowsWhileABankIsMeasuredAndGoesWhenDoneOrCancelled) {
  for (int n = 1; n <= 4; ++n) StoreCart(0, n, MakeCart(m_env, QStringLiteral("cart%1.wav").arg(n), 2));
  m_form = std::make_unique<TForm1>();
  ShowCounter shows;
  m_form->LoudnessBar->installEventFilter(&shows);
  m_form->show();
  ASSERT_TRUE(WaitUntil([&] { return m_form->Started(); }));
  // The start restored the bank and asked for its four carts.
  EXPECT_GE(shows.Shown, 1);
  ASSERT_TRUE(WaitUntil([&] {
    for (int n = 1; n <= 4; ++n)
      if (m_form->Player().SlotLoudness(n).State != TLoudnessState::Measured) return false;
    return true;
  }));
  EXPECT_TRUE(WaitUntil([&] { return m_form->LoudnessBar->isHidden(); })) << "the bar goes when all are measured";
  EXPECT_NE(m_form->Player().SlotLoudnessText(1).find(" LUFS"), std::string::npos);

  // Back to bank A from B: the bar shows again and a click on another bank
  // takes it away at once.
  m_form->findChild<QRadioButton*>(QStringLiteral("rg_bank_1"))->click();
  EXPECT_TRUE(m_form->LoudnessBar->isHidden());
  m_form->findChild<QRadioButton*>(QStringLiteral("rg_bank_0"))->click();
  EXPECT_TRUE(m_form->LoudnessBar->isVisible());
  m_form->findChild<QRadioButton*>(QStringLiteral("rg_bank_2"))->click();
  EXPECT_TRUE(m_form->LoudnessBar->isHidden()) << "a bank change cancels the measuring";
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("\n").toStdString();
}

}  // namespace
