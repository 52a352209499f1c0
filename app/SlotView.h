#pragma once
// What the operator sees of the slots beyond the grid's own controls: the
// remaining time of the playing cart beside "Time:" (a warning colour in its
// last 10 s, flashing in its last 3 s), each loaded slot's length and a
// tooltip on its Play button, long names elided in the middle, a mark on the
// slot on air, accessible names, and files dropped onto a slot.
//
// The texts and rules are free functions, so tests check them without a
// window; TOperatorView applies them to the window's controls as the player
// core reports. Threads: main thread only.
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "player/PlayerSlots.h"

class QMimeData;
class QTimer;

namespace cuewell::app {

class TForm1;

// Relative luminance of c and the contrast ratio of two colours (1..21), as
// the readability rules for text measure them.
double Luminance(const QColor& c);
double ContrastRatio(const QColor& a, const QColor& b);

// The remaining time in its countdown form "−m:ss.s" (a minus sign, U+2212),
// rounded up to the tenth, so "−0:00.0" shows only once the cart is over.
QString RemainingText(int32_t remainingMs);
// A cart's length as "m:ss" (rounded to the second; minutes go past 59).
QString LengthText(int32_t lengthMs);

inline constexpr int32_t kWarningMs = 10000;  // the warning colour from here
inline constexpr int32_t kFlashMs = 3000;     // flashing from here
inline constexpr int64_t kFlashHalfMs = 250;  // on for 250 ms, off for 250 ms

enum class TCountdownLook { Plain, Warning, FlashOn, FlashOff };
// How the countdown looks with remainingMs left, on air or not, at nowMs of
// a steady clock (the flash's phase). Off air it never warns nor flashes.
TCountdownLook CountdownLook(int32_t remainingMs, bool onAir, int64_t nowMs);

// The countdown beside "Time:". The skins set its warning colour as
//   QLabel#LabelRemain { qproperty-warningColor: #ffb000; }
// and a skin that does not (or no skin) gets a default that reads on the
// window's ground: amber on a dark one, dark orange on a light one. The label
// paints its own text, so a skin's general label colour cannot hide it.
class TCountdownLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QColor warningColor READ WarningColor WRITE SetWarningColor)

 public:
  static constexpr QRgb kWarningOnDark = 0xffffb020;
  static constexpr QRgb kWarningOnLight = 0xff7a3600;
  explicit TCountdownLabel(QWidget* parent = nullptr);
  QColor WarningColor() const;
  void SetWarningColor(const QColor& color);
  // Text and look at once; repaints only when either changed.
  void Show(const QString& text, TCountdownLook look);
  TCountdownLook Look() const { return m_look; }
  // The colour the text is painted in now (tests and screenshots).
  QColor TextColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor m_warning;  // invalid: none set, the default applies
  TCountdownLook m_look = TCountdownLook::Plain;
};

// A slot's Play button: its caption stays what the core set (text()), but it
// shows the name elided in the middle, the cart's length below it, and a mark
// while the slot is on air (never the colour alone).
class TSlotButton : public QPushButton {
 public:
  TSlotButton(const QString& caption, QWidget* parent);
  void SetLengthMs(int32_t lengthMs);
  void SetOnAir(bool onAir);
  bool OnAir() const { return m_onAir; }
  // The lines painted on the face now: the elided caption, then the length
  // (with the on-air mark) when the slot holds a cart.
  QStringList FaceLines() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int32_t m_lengthMs = 0;
  bool m_onAir = false;
};

inline const QString kOnAirMark = QStringLiteral("\u25B6");  // ▶

// text elided in the middle to fit width pixels of metrics' font: both ends
// stay ("Station I…Long.wav"), never a cut at both ends.
QString ElideMiddle(const QString& text, const QFontMetrics& metrics, int width);

// What one slot holds, for its tooltip and its accessible texts.
struct TSlotFacts {
  int Slot = 0;
  QString Caption;  // the Play button's caption (the file name)
  QString Path;     // "" for an empty slot
  QString Format;   // codec, rate, channels
  int32_t LengthMs = 0;
  bool OnAir = false;
};

// The tooltip of a slot's Play button, every line of it: the full path, the
// format, the length, then extraLines as they are (what other parts of the
// window know of the cart). "" for an empty slot without extra lines.
QString SlotToolTipText(const TSlotFacts& facts, const QStringList& extraLines = {});
// "Slot 3, Traffic Bed.wav, 0:30, playing" ("Slot 3, empty" without a cart).
QString SlotAccessibleName(const TSlotFacts& facts);

// The local files a drop carries (text/uri-list), in order; remote URLs go to
// refused. Main thread.
std::vector<std::string> DroppedFiles(const QMimeData& data, QStringList* refused = nullptr);
// The slots count dropped files go to: slot first, then the next empty ones
// after it in grid order; fewer when the grid runs out.
std::vector<int> DropSlots(int slot, size_t count, const std::function<bool(int)>& isEmpty);

// Ties the above to the window: created by TForm1 once its controls exist,
// told what the core reports.
class TOperatorView : public QObject {
 public:
  using Clock = std::function<int64_t()>;  // ms of a steady clock
  explicit TOperatorView(TForm1& form);
  // Tests drive the flash with their own clock.
  void SetClock(Clock clock) { m_clock = std::move(clock); }
  TCountdownLabel* Countdown() const { return m_countdown; }

  // What the core reports (the window forwards it).
  void SlotChanged(int slot);
  void OnAirChanged(int slot, bool onAir);
  void PlayTimeChanged(int32_t ms);
  // The tooltip's lines for slot n, now.
  QString ToolTip(int slot) const;
  TSlotFacts Facts(int slot) const;
  // Loads paths as Load does, into slot and the next empty ones; what cannot
  // be loaded is reported the same way, what finds no slot is said in one box.
  void DropFiles(int slot, const std::vector<std::string>& paths);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateCountdown(int32_t positionMs);
  int SlotOf(QObject* watched) const;

  TForm1& m_form;
  TCountdownLabel* m_countdown = nullptr;
  // Armed only while the countdown warns: when the displays' cycles stop
  // (Escape, Stop, a closed device), it settles the look once.
  QTimer* m_settle = nullptr;
  Clock m_clock;
  int32_t m_position = 0;
  int32_t m_shownTenths = -1;
};

}  // namespace cuewell::app
