#pragma once
// Helpers of the player window tests: a fresh settings database and output
// device per test, an answering machine for modal boxes and the open dialog,
// and waits that serve both Qt's loop and the platform queue.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace cuewell::apptest {

// Points CUEWELL_REGISTRY (and, when asked, CUEWELL_WAVEOUT) into a fresh
// temporary folder for its lifetime; restores the previous values after.
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  QString Path(const QString& name) const { return m_dir.filePath(name); }
  std::string PathStd(const QString& name) const { return Path(name).toStdString(); }
  void SetWaveOut(const std::string& value);

 private:
  QTemporaryDir m_dir;
  std::string m_oldRegistry, m_oldWaveOut;
  bool m_hadRegistry = false, m_hadWaveOut = false;
};

// Answers the modal windows the player opens: every message box is recorded
// and confirmed; the open dialog takes the next queued file, or is cancelled
// when none is queued. Acts once the window is shown, from the window's own
// event loop.
class ModalAnswers : public QObject {
 public:
  ModalAnswers();
  ~ModalAnswers() override;
  void QueueFile(const QString& path) { m_files.push_back(path); }
  // "caption: text" of every box shown so far.
  const QStringList& Boxes() const { return m_boxes; }
  int DialogsShown() const { return m_dialogs; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::deque<QString> m_files;
  QStringList m_boxes;
  int m_dialogs = 0;
};

// Handles Qt events and platform messages until done() holds; false when
// timeoutMs passed first (a failing test, never a pass).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// Writes a sound file with sox (or another tool); false when the tool failed.
bool RunTool(const QString& program, const QStringList& arguments);
// The interleaved 16-bit samples a tool writes to its standard output (an
// independent decode, e.g. sox FILE -t raw -e signed -b 16 -); empty when the
// tool failed.
std::vector<int16_t> ToolSamples(const QString& program, const QStringList& arguments);

}  // namespace cuewell::apptest
