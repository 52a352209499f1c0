#pragma once
// The Load dialog ("Open"): picks one audio file. It lists a folder through
// the platform's own listing, so every file shows, whatever bytes its name
// is made of (a Latin-1 name from an older system shows as such and opens as
// it is), and a folder on a share that does not answer costs a bounded wait
// and a message, never a hung window. A path can be typed; the dialog has
// no completion popup that could outlive it. Main thread.
#include <QDialog>
#include <QStringList>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace cuewell::app {

class TOpenDialog : public QDialog {
  Q_OBJECT
 public:
  // folder: the folder to show first (the file system's bytes); an empty or
  // unreadable one shows the home folder.
  explicit TOpenDialog(const std::string& folder, QWidget* parent = nullptr);

  // The file type choices, "All Audio Files (*.wav;*.mp?;*.atx)" first (it
  // also takes the FFmpeg file class's extensions, listed by the last).
  static QStringList Filters();
  // The name (any bytes) matches filter item index, extensions in any case.
  static bool FilterMatches(int index, const std::string& name);

  // The folder shown (the file system's bytes).
  const std::string& Folder() const { return m_folder; }
  void SetFolder(const std::string& folder);
  // The chosen file once the dialog was accepted (the file system's bytes).
  const std::string& SelectedPath() const { return m_selected; }
  // Makes the listed entry with this name (the file system's bytes) the
  // current one, as a click on it does. False when it is not listed.
  bool SelectListed(const std::string& name);
  // "Open", and Enter: a listed or typed folder is entered, a file that
  // passes the check is chosen and the dialog accepted; anything else is
  // named in the dialog, which stays.
  void Open();

  QLineEdit* FolderEdit = nullptr;   // "Look in:", Enter goes there
  QPushButton* UpButton = nullptr;
  QListWidget* FileList = nullptr;   // folders first, then the files of the chosen type
  QLineEdit* NameEdit = nullptr;     // "File name:", a name in the folder or a whole path
  QComboBox* FilterCombo = nullptr;  // "Files of type:"
  QPushButton* OpenButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QLabel* StatusLabel = nullptr;     // why a folder or a file cannot be used

 private:
  void Fill();
  void Activate(QListWidgetItem* item);
  // The item's name as the file system holds it.
  static std::string RawName(const QListWidgetItem* item);

  std::string m_folder;
  std::string m_selected;
  struct Entry {
    std::string Name;
    bool IsFolder;
  };
  std::vector<Entry> m_entries;
};

}  // namespace cuewell::app
