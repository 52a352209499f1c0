#include "app/QtPlatform.h"

#include <QCursor>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "engine/output/MMWavOut.h"
#include "platform/LoopTimer.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"

namespace cp = cuewell::platform;

namespace cuewell::app {

namespace {

// Receives the wake-up events on the main thread and drains the platform
// queue from inside Qt's loop.
class MessagePump : public QObject {
 public:
  static constexpr QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x3C1);

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kWakeEvent) return QObject::event(e);
    // Errors of message handlers reach the exception hook inside the queue.
    cp::ProcessMessages();
    return true;
  }
};

// The platform's loop timers in Qt's loop: a precise QTimer each (Qt keeps
// such a timer's schedule to the millisecond, instead of moving it by up to
// 5 % to bundle wake-ups). A tick allocates nothing: Qt's timer event lives on
// the stack and the connection calls the timer directly.
class QtLoopTimer final : public cp::LoopTimerHandle {
 public:
  explicit QtLoopTimer(cp::LoopTimer& timer) {
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [&timer] { timer.Fire(); });
  }
  void Start(std::chrono::nanoseconds period) override {
    m_timer.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(period), std::chrono::milliseconds(1)));
  }
  void Stop() override { m_timer.stop(); }

 private:
  QTimer m_timer;
};

class QtLoopTimerSource final : public cp::LoopTimerSource {
 public:
  std::unique_ptr<cp::LoopTimerHandle> Create(cp::LoopTimer& timer) override {
    return std::make_unique<QtLoopTimer>(timer);
  }
};

QtLoopTimerSource g_timerSource;

// The pump lives as long as the application: a wake-up already on its way
// on another thread when the platform is removed may still post to it.
QPointer<MessagePump> g_pump;                     // main thread
std::atomic<MessagePump*> g_wakeTarget{nullptr};  // read by posting threads
std::atomic<bool> g_installed{false};

// The parent of a box: the active window, so the box is modal over it.
QWidget* BoxParent() {
  QWidget* w = QApplication::activeModalWidget();
  if (!w) w = QApplication::activeWindow();
  return w;
}

void ShowBoxOnMainThread(const std::function<void()>& show) {
  if (cp::IsMainThread()) {
    show();
  } else {
    // The platform queue's main-thread call is served by every wait that
    // handles messages, so a device thread asking for a box cannot starve.
    cp::RunOnMainThread(show);
  }
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowErrorBox(ErrorText(std::current_exception()));
    return true;
  }
}

std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void ShowErrorBox(const std::string& message) {
  ShowBoxOnMainThread([&message] {
    QMessageBox::critical(BoxParent(), QString::fromUtf8(kApplicationTitle), QString::fromStdString(message));
  });
}

void Guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    cp::HandleException(std::current_exception());
  }
}

void InstallQtPlatform() {
  if (g_installed.exchange(true)) return;
  cp::SetMainThread();
  if (!g_pump) {
    g_pump = new MessagePump;
    g_pump->setParent(qApp);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, g_pump, [] { cp::SetTerminating(true); });
  }
  g_wakeTarget = g_pump.data();
  cp::SetLoopTimerSource(&g_timerSource);
  // Posting thread: QCoreApplication::postEvent is thread-safe. The queue
  // calls this once per batch, so one event drains everything posted.
  cp::SetWakeHook([] {
    if (MessagePump* pump = g_wakeTarget.load()) QCoreApplication::postEvent(pump, new QEvent(MessagePump::kWakeEvent));
  });
  cp::SetExceptionHook([](std::exception_ptr error) { ShowErrorBox(ErrorText(error)); });
  cp::SetMessageBoxHook([](const std::string& caption, const std::string& text) {
    ShowBoxOnMainThread([&] {
      QMessageBox::information(BoxParent(), QString::fromStdString(caption), QString::fromStdString(text));
    });
  });
  TMMWaveOut::SetBusyCursorHook([](bool on) {
    if (on) {
      QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
      QApplication::restoreOverrideCursor();
    }
  });
  // Anything posted before the loop existed is handled at its first turn.
  if (cp::HasPendingMessages()) QCoreApplication::postEvent(g_pump, new QEvent(MessagePump::kWakeEvent));
}

void RemoveQtPlatform() {
  if (!g_installed.exchange(false)) return;
  cp::SetWakeHook(nullptr);
  cp::SetLoopTimerSource(nullptr);
  cp::SetExceptionHook(nullptr);
  cp::SetMessageBoxHook(nullptr);
  TMMWaveOut::SetBusyCursorHook(nullptr);
  g_wakeTarget = nullptr;
  cp::SetTerminating(false);
}

}  // namespace cuewell::app
