#pragma once
// The Qt side of the platform layer: the main-thread message queue runs
// inside Qt's event loop, engine message boxes become Qt message boxes, and
// errors that end a user action or a queued message land in the player's
// error box while the program keeps running.
//
// Threads: InstallQtPlatform, ShowErrorBox and Guarded run on the main
// thread. The hooks they install may be called from any thread; they bring
// their work to the main thread themselves.
#include <QApplication>
#include <exception>
#include <functional>
#include <string>

namespace cuewell::app {

// The application object of the player. It shields Qt's event dispatch from
// an error that escapes an event handler: the error is shown in the error
// box and the event counts as handled.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Main thread, once the QApplication exists. Wakes Qt's loop whenever another
// thread posts to the platform queue, times the platform's loop timers with
// precise QTimers (the displays' pump), fills the message-box hook with a Qt
// box, sends the queue's errors to the error box, shows the busy cursor while
// the output device primes, and marks the queue terminating at quit.
// Calling it again does nothing.
void InstallQtPlatform();
// Undoes InstallQtPlatform (tests that rebuild the application).
void RemoveQtPlatform();

// The title of the player's boxes.
inline constexpr const char* kApplicationTitle = "Cuewell";

// Main thread. The application's default error box: the error's message, an
// OK button, modal over the active window.
void ShowErrorBox(const std::string& message);
// The text an error box shows for an error.
std::string ErrorText(std::exception_ptr error);

// Main thread. Runs a user action; an error that escapes it goes to the error
// box and ends only that action.
void Guarded(const std::function<void()>& action);

}  // namespace cuewell::app
