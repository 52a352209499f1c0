#pragma once
// Support of the dialog tests: the application on the offscreen platform
// (made here when the test program's main has not made one), a fresh
// settings database per test, and waits on Qt's loop.
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <string>

namespace cuewell::dialogtest {

// Makes sure a QApplication exists (offscreen unless QT_QPA_PLATFORM says
// otherwise) and returns.
void EnsureApplication();

// Points CUEWELL_REGISTRY into a fresh temporary folder and clears any
// wave-out backend override for its lifetime; restores both after.
class FreshSettings {
 public:
  FreshSettings();
  ~FreshSettings();
  QString Path(const QString& name) const { return m_dir.filePath(name); }

 private:
  QTemporaryDir m_dir;
  std::string m_oldRegistry;
  bool m_hadRegistry = false;
};

// Handles Qt events until done() holds; false when timeoutMs passed first.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace cuewell::dialogtest
