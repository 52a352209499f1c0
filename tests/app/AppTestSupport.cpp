/*
 * Builds the fixtures of the player window tests. TestEnvironment swaps two environment variables
 * for values in its temporary folder and puts the old ones back. ModalAnswers watches every Show
 * event in the application and answers message boxes and the open dialog from a queue. PlayerTest
 * makes the window and waits for its start-up. Settings are written straight to the store, or read
 * back after its write queue is flushed; sound files come from tools run as child processes, and
 * WaitUntil turns both Qt's loop and the platform queue while it polls.
 */
#include "AppTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "app/Unit1.h"
#include "app/uOpenDialog.h"
#include "engine/core/MMUtils.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"
#include "support/MainLoop.h"

namespace cuewell::apptest {

namespace {

// Records whether name was set, and its value, before overwriting it, so Restore can tell an empty
// value from an absent one.
void SaveAndSet(const char* name, const std::string& value, bool& had, std::string& old) {
  const char* v = std::getenv(name);
  had = v != nullptr;
  if (v) old = v;
  setenv(name, value.c_str(), 1);
}

// A variable that was absent before is unset rather than left holding the test's value.
void Restore(const char* name, bool had, const std::string& old) {
  if (had) {
    setenv(name, old.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// m_dir is declared first, so the temporary folder exists when PathStd names the store file in it;
// the output defaults to null:fast.
TestEnvironment::TestEnvironment() {
  SaveAndSet("CUEWELL_REGISTRY", PathStd("registry.sqlite"), m_hadRegistry, m_oldRegistry);
  SaveAndSet("CUEWELL_WAVEOUT", "null:fast", m_hadWaveOut, m_oldWaveOut);
}

TestEnvironment::~TestEnvironment() {
  Restore("CUEWELL_REGISTRY", m_hadRegistry, m_oldRegistry);
  Restore("CUEWELL_WAVEOUT", m_hadWaveOut, m_oldWaveOut);
}

// The constructor already saved the earlier value, so the destructor restores it whatever is set
// here.
void TestEnvironment::SetWaveOut(const std::string& value) { setenv("CUEWELL_WAVEOUT", value.c_str(), 1); }

ModalAnswers::ModalAnswers() { qApp->installEventFilter(this); }
ModalAnswers::~ModalAnswers() { qApp->removeEventFilter(this); }

// Only Show events are acted on.
bool ModalAnswers::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show) return false;
  if (auto* box = qobject_cast<QMessageBox*>(watched)) {
    m_boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
    // The answer goes through a zero timer, so it runs from the box's own modal loop once that
    // loop is running.
    QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
  } else if (auto* dialog = qobject_cast<cuewell::app::TOpenDialog*>(watched)) {
    // The dialog is counted and its folder recorded before any answer, so DialogFolders holds the
    // folder it opened on.
    ++m_dialogs;
    m_folders.push_back(dialog->Folder());
    if (!AnswerDialogs) return false;
    if (m_files.empty()) {
      QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
    } else {
      const std::string file = m_files.front();
      m_files.pop_front();
      QTimer::singleShot(0, dialog, [dialog, file] {
        // As a user would: the file clicked in its folder's list, or its
        // path typed when the list does not show it.
        const size_t slash = file.rfind('/');
        // For "/a.wav" slash is 0 and the folder is "/"; for "/tmp/a.wav" the folder is "/tmp" and
        // "a.wav" is looked up in its list.
        if (slash != std::string::npos) dialog->SetFolder(file.substr(0, slash == 0 ? 1 : slash));
        // A path with no slash, or a name the list lacks, is typed whole into the name field
        // instead.
        if (slash == std::string::npos || !dialog->SelectListed(file.substr(slash + 1)))
          dialog->NameEdit->setText(QString::fromStdString(file));
        dialog->Open();
        // A file the dialog refused leaves it open: cancelled then.
        if (dialog->isVisible()) dialog->reject();
      });
    }
  }
  // Always false, so every event, the Show included, still reaches its window.
  return false;
}

// Returns an empty string when sox failed, so a test can check isEmpty before using the file.
QString MakeCart(const TestEnvironment& env, const QString& name, double seconds) {
  const QString file = env.Path(name);
  if (!RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", QString::number(seconds), "sine",
                       "440", "vol", "0.3"}))
    return {};
  return file;
}

void StoreCart(int bank, int slot, const QString& file) {
  WriteRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, cuewell::app::SlotValueName(bank, slot),
                file.toStdString());
}

void FlushSettings() { cuewell::platform::RegWriteQueue().Flush(20000); }

std::string StoredText(const std::string& name, const std::string& def) {
  // Flushed first, so a value the window queued is in the file when it is read.
  FlushSettings();
  return ReadRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, name, def).AsString();
}

int StoredInt(const std::string& name, int def) {
  FlushSettings();
  // The default is passed as int32_t so the variant read back holds an integer.
  return ReadRegValue(HKEY_CURRENT_USER, cuewell::app::kRegistryKey, name, int32_t{def}).AsInteger();
}

// PlugInFile is set before show, so the start-up steps see it; the checks are EXPECTs, so a window
// that never starts fails the test yet is still returned.
cuewell::app::TForm1& PlayerTest::Start(const std::string& plugInFile) {
  m_form = std::make_unique<cuewell::app::TForm1>();
  m_form->PlugInFile = plugInFile;
  m_form->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
  EXPECT_TRUE(WaitUntil([this] { return m_form->Started(); }));
  return *m_form;
}

// close runs the window's own closing before reset deletes it; the new window gets the default
// plug-in file, not the one an earlier Start was given.
cuewell::app::TForm1& PlayerTest::Restart() {
  m_form->close();
  m_form.reset();
  return Start();
}

// Closed while m_answers still exists, so boxes shown on closing are answered.
void PlayerTest::TearDown() {
  if (m_form) m_form->close();
  m_form.reset();
}

// Each poll step handles Qt events for up to 5 ms, then the platform's messages.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  return testsupport::PollUntil(done, timeoutMs, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    cuewell::platform::WaitAndProcessMessages(2);
  });
}

bool RunTool(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  // False when the tool could not start, ran past 60 seconds, crashed or exited non-zero.
  if (!p.waitForFinished(60000)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::vector<int16_t> ToolSamples(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.start(program, arguments);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  const QByteArray bytes = p.readAllStandardOutput();
  // An odd byte count drops the last byte: 44101 bytes give 22050 samples, copied in the host's
  // byte order.
  std::vector<int16_t> samples(static_cast<size_t>(bytes.size()) / 2);
  std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
  return samples;
}

}  // namespace cuewell::apptest
