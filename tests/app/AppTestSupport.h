#pragma once
// Helpers of the player window tests: a fresh settings database and output
// device per test, an answering machine for modal boxes and the open dialog,
// and waits that serve both Qt's loop and the platform queue.
#include <gtest/gtest.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"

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
// and confirmed; the Load dialog takes the next queued file (a click on it in
// its folder's list, or its whole path typed when it is not listed), or is
// cancelled when none is queued. Acts once the window is shown, from the
// window's own event loop.
class ModalAnswers : public QObject {
 public:
  ModalAnswers();
  ~ModalAnswers() override;
  void QueueFile(const QString& path) { m_files.push_back(path.toStdString()); }
  // A path of any bytes (a name that is not UTF-8).
  void QueueRawFile(const std::string& path) { m_files.push_back(path); }
  // "caption: text" of every box shown so far.
  const QStringList& Boxes() const { return m_boxes; }
  void ClearBoxes() { m_boxes.clear(); }
  int DialogsShown() const { return m_dialogs; }
  // The folder each Load dialog showed first (the file system's bytes).
  const std::vector<std::string>& DialogFolders() const { return m_folders; }
  // Off: Load dialogs are left to the test.
  bool AnswerDialogs = true;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::deque<std::string> m_files;
  QStringList m_boxes;
  int m_dialogs = 0;
  std::vector<std::string> m_folders;
};

// A cart made by sox in the test's folder: 16-bit stereo 44.1 kHz, a quiet
// sine of the given length.
QString MakeCart(const TestEnvironment& env, const QString& name, double seconds = 30);
// Stores file as the cart of slot n of bank b, as a Load would have (before
// the window is made: it reads the store once, at its start).
void StoreCart(int bank, int slot, const QString& file);
// Waits for the store's queued writes (tests read the file afterwards).
void FlushSettings();
// Reads one setting of the player's key from the store file, after the
// queued writes.
std::string StoredText(const std::string& name, const std::string& def = "<missing>");
int StoredInt(const std::string& name, int def = -999);

// A test of the player window: a fresh store and output device (null:fast
// unless the test picks another) and the modal answers, then the window as
// the user starts it.
class PlayerTest : public ::testing::Test {
 protected:
  // Creates and shows the window, so the start-up steps run.
  cuewell::app::TForm1& Start(const std::string& plugInFile = cuewell::app::kPlugInFile);
  // Closes the window the way the user does (stores the settings), drops it
  // and starts a new one.
  cuewell::app::TForm1& Restart();
  void TearDown() override;

  TestEnvironment m_env;
  ModalAnswers m_answers;
  std::unique_ptr<cuewell::app::TForm1> m_form;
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
