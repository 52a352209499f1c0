#include "AppTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QAbstractItemView>
#include <QDialog>
#include <QItemSelectionModel>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "platform/MessageQueue.h"

namespace cuewell::apptest {

namespace {

void SaveAndSet(const char* name, const std::string& value, bool& had, std::string& old) {
  const char* v = std::getenv(name);
  had = v != nullptr;
  if (v) old = v;
  setenv(name, value.c_str(), 1);
}

void Restore(const char* name, bool had, const std::string& old) {
  if (had) {
    setenv(name, old.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TestEnvironment::TestEnvironment() {
  SaveAndSet("CUEWELL_REGISTRY", PathStd("registry.sqlite"), m_hadRegistry, m_oldRegistry);
  SaveAndSet("CUEWELL_WAVEOUT", "null:fast", m_hadWaveOut, m_oldWaveOut);
}

TestEnvironment::~TestEnvironment() {
  Restore("CUEWELL_REGISTRY", m_hadRegistry, m_oldRegistry);
  Restore("CUEWELL_WAVEOUT", m_hadWaveOut, m_oldWaveOut);
}

void TestEnvironment::SetWaveOut(const std::string& value) { setenv("CUEWELL_WAVEOUT", value.c_str(), 1); }

ModalAnswers::ModalAnswers() { qApp->installEventFilter(this); }
ModalAnswers::~ModalAnswers() { qApp->removeEventFilter(this); }

bool ModalAnswers::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show) return false;
  if (auto* box = qobject_cast<QMessageBox*>(watched)) {
    m_boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
    QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
  } else if (auto* dialog = qobject_cast<QFileDialog*>(watched)) {
    ++m_dialogs;
    if (m_files.empty()) {
      QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
    } else {
      const QString file = m_files.front();
      m_files.pop_front();
      QTimer::singleShot(0, dialog, [dialog, file] {
        // As a user's click would: the file chosen before is not chosen now.
        for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
          if (view->selectionModel()) view->selectionModel()->clearSelection();
        }
        dialog->selectFile(file);
        // The dialog's own path for Open: accept() is protected.
        QMetaObject::invokeMethod(dialog, "accept");
      });
    }
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    cuewell::platform::WaitAndProcessMessages(2);
  }
  return true;
}

bool RunTool(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  if (!p.waitForFinished(60000)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::vector<int16_t> ToolSamples(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  const QByteArray bytes = p.readAllStandardOutput();
  std::vector<int16_t> samples(static_cast<size_t>(bytes.size()) / 2);
  std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
  return samples;
}

}  // namespace cuewell::apptest
