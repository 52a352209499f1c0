/*
 * Turns the player's knowledge of each cart into what the operator sees on its slot, and loads
 * files dropped onto a slot. Free helpers build the texts (remaining and length times, tooltip,
 * accessible name), pick the countdown's look from the time left and a clock, and choose which
 * slots take dropped files. TOperatorView tags every widget of a slot with its number, filters
 * their drag and drop events, and refreshes the slot's TSlotButton on SlotChanged or OnAirChanged.
 * Play-time reports drive UpdateCountdown, which repaints TCountdownLabel only when the shown
 * tenth or the look changes; a single-shot timer brings a flash up to date once the reports stop.
 */
#include "app/SlotView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cmath>

#include "app/QtDIBView.h"
#include "app/QtPlatform.h"
#include "app/Unit1.h"
#include "platform/MessageBox.h"

namespace cuewell::app {

namespace {

// The slot number each slot widget carries, read back by SlotOf.
constexpr const char* kSlotProperty = "cuewellSlot";

// Steady-clock milliseconds serve as m_clock, so the flash phase follows elapsed time and not
// changes to the system clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Text that reads on colour c: black or white, whichever contrasts more.
QColor TextOn(const QColor& c) { return Luminance(c) > 0.18 ? QColor(Qt::black) : QColor(Qt::white); }

}  // namespace

// ---------------------------------------------------------------------------
// Texts and rules.

double Luminance(const QColor& c) {
  // Each channel is linearised, then weighted into relative luminance: 0 for black, 1 for white.
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  // Ranges from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05).
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString RemainingText(int32_t remainingMs) {
  // Rounds up to tenths, so the display never shows less time than is left: 1234 ms gives 13
  // tenths, "−0:01.3". Zero or less gives "−0:00.0". Minutes keep counting past 59.
  const int64_t tenths = remainingMs <= 0 ? 0 : (int64_t{remainingMs} + 99) / 100;
  const int64_t minutes = tenths / 600;
  const int64_t seconds = (tenths / 10) % 60;
  return QStringLiteral("\u2212%1:%2.%3").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0')).arg(tenths % 10);
}

QString LengthText(int32_t lengthMs) {
  // Rounds to the nearest second: 61500 ms gives 62 s, "1:02".
  const int64_t total = lengthMs <= 0 ? 0 : (int64_t{lengthMs} + 500) / 1000;
  return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

TCountdownLook CountdownLook(int32_t remainingMs, bool onAir, int64_t nowMs) {
  // Off air or more than kWarningMs left: plain. Down to kFlashMs: warning. Below that, the look
  // alternates every kFlashHalfMs of nowMs.
  if (!onAir || remainingMs > kWarningMs) return TCountdownLook::Plain;
  if (remainingMs > kFlashMs) return TCountdownLook::Warning;
  return (nowMs / kFlashHalfMs) % 2 == 0 ? TCountdownLook::FlashOn : TCountdownLook::FlashOff;
}

QString ElideMiddle(const QString& text, const QFontMetrics& metrics, int width) {
  // A negative width is treated as no room at all.
  return metrics.elidedText(text, Qt::ElideMiddle, std::max(width, 0));
}

QString SlotToolTipText(const TSlotFacts& facts, const QStringList& extraLines) {
  QStringList lines;
  // Path, format and length lines appear only for a loaded cart. Without a path only the extra
  // lines remain, and an empty format adds no line.
  if (!facts.Path.isEmpty()) {
    lines << facts.Path;
    if (!facts.Format.isEmpty()) lines << facts.Format;
    lines << QStringLiteral("Length %1").arg(LengthText(facts.LengthMs));
  }
  // Whatever else the window knows of the cart goes below, line by line.
  lines << extraLines;
  return lines.join(QLatin1Char('\n'));
}

QString SlotAccessibleName(const TSlotFacts& facts) {
  QString name = QStringLiteral("Slot %1").arg(facts.Slot);
  // Examples: "Slot 3, empty" for a path-less slot captioned Play or Start; "Slot 3, Intro, 2:05,
  // playing" for a loaded cart on air.
  if (facts.Path.isEmpty() && facts.Caption != QLatin1String("Play") && facts.Caption != QLatin1String("Start")) {
    // A stored cart the restore could not load (its error was shown).
    name += QStringLiteral(", %1, cannot be played").arg(facts.Caption);
  } else if (facts.Path.isEmpty()) {
    name += QStringLiteral(", empty");
  } else {
    name += QStringLiteral(", %1, %2").arg(facts.Caption, LengthText(facts.LengthMs));
  }
  if (facts.OnAir) name += QStringLiteral(", playing");
  return name;
}

std::vector<std::string> DroppedFiles(const QMimeData& data, QStringList* refused) {
  std::vector<std::string> files;
  for (const QUrl& url : data.urls()) {
    // Non-local URLs are listed in refused only when a list is passed; with null they are dropped
    // without a word.
    if (url.isLocalFile()) {
      // The file system's bytes, as the Load dialog hands them over.
      files.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    } else if (refused) {
      refused->append(url.toDisplayString());
    }
  }
  return files;
}

std::vector<int> DropSlots(int slot, size_t count, const std::function<bool(int)>& isEmpty) {
  std::vector<int> targets;
  // No file, or a slot outside 1..kSlots, yields no target. The given slot always comes first,
  // full or not; after it only empty slots follow, up to count. Example: slot 5, three files, slot
  // 6 full, 7 and 8 empty: 5, 7, 8.
  if (count == 0 || slot < 1 || slot > kSlots) return targets;
  targets.push_back(slot);
  for (int n = slot + 1; n <= kSlots && targets.size() < count; ++n)
    if (isEmpty(n)) targets.push_back(n);
  return targets;
}

// ---------------------------------------------------------------------------
// The countdown label.

TCountdownLabel::TCountdownLabel(QWidget* parent) : QLabel(parent) {}

QColor TCountdownLabel::WarningColor() const {
  // A colour set by SetWarningColor wins; otherwise the ground's luminance picks the variant for a
  // dark or a light ground.
  if (m_warning.isValid()) return m_warning;
  // The ground the label stands on (skins make labels themselves transparent).
  const QWidget* ground = parentWidget() ? parentWidget() : this;
  return QColor::fromRgba(Luminance(ground->palette().color(QPalette::Window)) < 0.2 ? kWarningOnDark
                                                                                     : kWarningOnLight);
}

void TCountdownLabel::SetWarningColor(const QColor& color) {
  if (color == m_warning) return;
  m_warning = color;
  update();
}

void TCountdownLabel::Show(const QString& text, TCountdownLook look) {
  // The explicit update covers a change of look alone, when the text stays the same.
  if (text == this->text() && look == m_look) return;
  m_look = look;
  setText(text);  // repaints
  update();
}

QColor TCountdownLabel::TextColor() const {
  // Warning and FlashOff draw the text in the warning colour on the usual ground; FlashOn draws
  // black or white on a warning-coloured fill.
  switch (m_look) {
    case TCountdownLook::Warning:
    case TCountdownLook::FlashOff:
      return WarningColor();
    case TCountdownLook::FlashOn:
      return TextOn(WarningColor());
    case TCountdownLook::Plain:
      break;
  }
  return palette().color(QPalette::WindowText);
}

void TCountdownLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect r = contentsRect();
  // Flashing swaps text and ground: the text never vanishes, whatever the
  // phase at which the cart ends.
  if (m_look == TCountdownLook::FlashOn) painter.fillRect(r, WarningColor());
  painter.setPen(TextColor());
  // The whole time always shows: a font that would not fit (a scaled window
  // rounds its text wider) is narrowed to the room there is.
  QFont f = font();
  const int wide = QFontMetrics(f).horizontalAdvance(text());
  // Example: 100 px of room, text 125 px wide at 10 pt: drawn at 8 pt. The guards leave zero
  // widths alone, and fonts whose pointSizeF is not positive (pixel-sized ones).
  if (wide > r.width() && wide > 0 && f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * r.width() / wide);
  painter.setFont(f);
  painter.drawText(r, static_cast<int>(alignment()), text());
}

// ---------------------------------------------------------------------------
// The slot's Play button.

TSlotButton::TSlotButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

void TSlotButton::SetLengthMs(int32_t lengthMs) {
  // An unchanged value skips the repaint; the same holds for SetOnAir.
  if (lengthMs == m_lengthMs) return;
  m_lengthMs = lengthMs;
  update();
}

void TSlotButton::SetOnAir(bool onAir) {
  if (onAir == m_onAir) return;
  m_onAir = onAir;
  update();
}

QStringList TSlotButton::FaceLines() const {
  // Room inside the frame and the skins' padding.
  const int room = width() - 14;
  QStringList lines{ElideMiddle(text(), fontMetrics(), room)};
  // The second line is the length, led by kOnAirMark while on air. With no length it is the mark
  // alone while on air, and nothing otherwise.
  if (m_lengthMs > 0) {
    lines << (m_onAir ? kOnAirMark + QLatin1Char(' ') + LengthText(m_lengthMs) : LengthText(m_lengthMs));
  } else if (m_onAir) {
    lines << kOnAirMark;
  }
  return lines;
}

void TSlotButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  // Only the painted option gets the joined lines; text() stays the caption, which FaceLines
  // elides afresh on each paint.
  option.text = FaceLines().join(QLatin1Char('\n'));
  painter.drawControl(QStyle::CE_PushButton, option);
}

// ---------------------------------------------------------------------------
// The view.

TOperatorView::TOperatorView(TForm1& form) : QObject(&form), m_form(form), m_clock(SteadyMs) {
  // The label shares LabelTime's parent so its geometry can be given in the same coordinates.
  QWidget* client = form.LabelTime->parentWidget();
  m_countdown = new TCountdownLabel(client);
  m_countdown->setObjectName(QStringLiteral("LabelRemain"));
  m_countdown->setAccessibleName(QStringLiteral("Remaining time"));
  m_countdown->setAccessibleDescription(QStringLiteral("Time left of the cart on air"));
  QFont bold = m_countdown->font();
  bold.setBold(true);
  m_countdown->setFont(bold);
  // Beside "Time:", on its line; the elapsed time stays below.
  const QRect time = form.LabelTime->geometry();
  // Up to the bank group's edge (544).
  m_countdown->setGeometry(time.right() + 4, time.top() - 1, 543 - (time.right() + 4), time.height() + 2);
  m_countdown->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_countdown->Show(RemainingText(0), TCountdownLook::Plain);
  // Once the display cycles stop during a warning or flash, this shot redraws from the last
  // position, so the look catches up with the clock.
  m_settle = new QTimer(this);
  m_settle->setSingleShot(true);
  m_settle->setInterval(static_cast<int>(2 * kFlashHalfMs));
  connect(m_settle, &QTimer::timeout, this, [this] { UpdateCountdown(m_position); });

  QWidget* previous = nullptr;
  for (int n = 1; n <= kSlots; ++n) {
    QWidget* controls[] = {form.PlayButton(n), form.ClearButton(n), form.StopButton(n),
                           form.LoadButton(n), form.ProgressBar(n), form.LevelView(n)};
    // Play gets no name here: SlotChanged gives it one from the cart's facts.
    const QString names[] = {QString(),
                             QStringLiteral("Clear slot %1"),
                             QStringLiteral("Stop slot %1"),
                             QStringLiteral("Load slot %1"),
                             QStringLiteral("Slot %1 position"),
                             QStringLiteral("Slot %1 level")};
    const QString descriptions[] = {QStringLiteral("Plays slot %1's cart"),
                                    QStringLiteral("Empties slot %1"),
                                    QStringLiteral("Stops slot %1"),
                                    QStringLiteral("Chooses a cart for slot %1; audio files can be dropped here"),
                                    QStringLiteral("How far slot %1's cart has played"),
                                    QStringLiteral("Slot %1's level")};
    for (size_t i = 0; i < std::size(controls); ++i) {
      QWidget* w = controls[i];
      w->setProperty(kSlotProperty, n);
      if (!names[i].isEmpty()) w->setAccessibleName(names[i].arg(n));
      w->setAccessibleDescription(descriptions[i].arg(n));
      // Every part of a slot takes the files dropped onto it.
      w->setAcceptDrops(true);
      w->installEventFilter(this);
      // Keyboard focus: slot by slot in grid order, Play first.
      if (w->focusPolicy() != Qt::NoFocus) {
        // Widgets with NoFocus are left out of the chain, so the tab order runs over focusable
        // widgets only.
        if (previous) QWidget::setTabOrder(previous, w);
        previous = w;
      }
    }
    // Fills each Play button's length, on-air mark, tooltip and name at once.
    SlotChanged(n);
  }
}

TSlotFacts TOperatorView::Facts(int slot) const {
  // The form is read through a const_cast; CartInfo is only read.
  const cuewell::player::TPlayer& player = const_cast<TForm1&>(m_form).Player();
  TSlotFacts facts;
  facts.Slot = slot;
  facts.Caption = m_form.PlayButton(slot)->text();
  // What the core loaded for the button (a bank change forgets it before
  // the new bank's carts come).
  const cuewell::player::TCartInfo& cart = player.CartInfo(slot);
  if (!cart.Path.empty()) {
    facts.Path = QFile::decodeName(QByteArray::fromStdString(cart.Path));
    facts.Format = QString::fromStdString(cart.Format);
    facts.LengthMs = cart.LengthMs;
  }
  // On air is read from the caption colour the form shows.
  facts.OnAir = m_form.CaptionIsRed(slot);
  return facts;
}

QString TOperatorView::ToolTip(int slot) const {
  // The cart's measured loudness, once the core knows it.
  const std::string loudness = const_cast<TForm1&>(m_form).Player().SlotLoudnessText(slot);
  QStringList extra;
  if (!loudness.empty()) extra << QStringLiteral("Loudness: %1").arg(QString::fromStdString(loudness));
  return SlotToolTipText(Facts(slot), extra);
}

void TOperatorView::SlotChanged(int slot) {
  const TSlotFacts facts = Facts(slot);
  // Relies on every Play button of the form being a TSlotButton.
  auto* play = static_cast<TSlotButton*>(m_form.PlayButton(slot));
  play->SetLengthMs(facts.LengthMs);
  play->SetOnAir(facts.OnAir);
  play->setToolTip(ToolTip(slot));
  play->setAccessibleName(SlotAccessibleName(facts));
}

void TOperatorView::OnAirChanged(int slot, bool /*onAir*/) {
  SlotChanged(slot);
  // Only the playing slot's change moves the countdown, from the last reported position.
  if (slot == m_form.PlayingSlot()) UpdateCountdown(m_position);
}

void TOperatorView::PlayTimeChanged(int32_t ms) { UpdateCountdown(ms); }

void TOperatorView::UpdateCountdown(int32_t positionMs) {
  m_position = positionMs;
  const int slot = m_form.PlayingSlot();
  // With no playing slot the label keeps what it shows, though m_position still records the time.
  if (slot <= 0) return;
  const int32_t length = m_form.Player().CartInfo(slot).LengthMs;
  // Clamped at zero, so a position past the length shows −0:00.0.
  const int32_t remaining = std::max(length - positionMs, 0);
  const bool onAir = m_form.OnAir() && m_form.CaptionIsRed(slot);
  // Called with every cycle of the displays: the text is made only when the
  // tenth or the look changes.
  const int32_t tenths = (remaining + 99) / 100;
  const TCountdownLook look = CountdownLook(remaining, onAir, m_clock());
  // Each cycle pushes the settling back; it fires only once they stop.
  if (look != TCountdownLook::Plain) m_settle->start();
  if (tenths == m_shownTenths && look == m_countdown->Look()) return;
  m_shownTenths = tenths;
  m_countdown->Show(RemainingText(remaining), look);
}

int TOperatorView::SlotOf(QObject* watched) const {
  const QVariant slot = watched->property(kSlotProperty);
  // A widget without the property gives 0, which the filter treats as belonging to no slot.
  return slot.isValid() ? slot.toInt() : 0;
}

bool TOperatorView::eventFilter(QObject* watched, QEvent* event) {
  // Offered as a copy only over a slot widget and only with at least one local file. The event is
  // consumed either way, so the widget itself never handles it.
  if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
    auto* drag = static_cast<QDropEvent*>(event);
    if (SlotOf(watched) > 0 && drag->mimeData() && !DroppedFiles(*drag->mimeData()).empty()) {
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
    } else {
      drag->ignore();
    }
    return true;
  }
  if (event->type() == QEvent::Drop) {
    auto* drop = static_cast<QDropEvent*>(event);
    const int slot = SlotOf(watched);
    // A drop outside a slot or without data goes on to the widget.
    if (slot <= 0 || !drop->mimeData()) return false;
    QStringList refused;
    const std::vector<std::string> files = DroppedFiles(*drop->mimeData(), &refused);
    // Accepted before loading; a failure while loading then ends in the error box through Guarded.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    Guarded([&] {
      // The refused names are shown first; the local files of the same drop still load.
      if (!refused.isEmpty())
        cuewell::platform::ShowMessageBox(
            kApplicationTitle,
            "Only files on this computer can be loaded into a slot:\n" + refused.join('\n').toStdString());
      DropFiles(slot, files);
    });
    return true;
  }
  return false;
}

void TOperatorView::DropFiles(int slot, const std::vector<std::string>& paths) {
  cuewell::player::TPlayer& player = m_form.Player();
  // A slot counts as empty when the player has no file in it.
  const std::vector<int> targets =
      DropSlots(slot, paths.size(), [&player](int n) { return player.SlotFile(n).empty(); });
  // Paths go to targets in order; paths beyond the last target are left over.
  for (size_t i = 0; i < targets.size(); ++i) player.Load(targets[i], paths[i]);
  if (targets.size() < paths.size()) {
    std::string left;
    for (size_t i = targets.size(); i < paths.size(); ++i) left += "\n" + cuewell::player::PathForMessage(paths[i]);
    cuewell::platform::ShowMessageBox(
        kApplicationTitle,
        "No empty slot after slot " + std::to_string(targets.empty() ? slot : targets.back()) + " for:" + left);
  }
}

}  // namespace cuewell::app
