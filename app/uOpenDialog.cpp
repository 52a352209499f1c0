/*
 * Runs a file-open dialog on raw file-system byte strings. SetFolder lists a folder through the
 * platform's time-limited listing, keeps the entries sorted with folders first in m_entries, and
 * Fill rebuilds the list widget from them through the selected type filter. Each item carries its
 * raw name bytes in Qt::UserRole and its folder flag in UserRole+1. Activation therefore joins the
 * original bytes to m_folder, never the shown text. Open and Activate either enter a folder, or
 * record m_selected and accept, or put the reason in StatusLabel and leave the dialog open.
 */
#include "app/uOpenDialog.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "engine/sources/MMAVFile.h"
#include "platform/FileCheck.h"
#include "player/PlayerSlots.h"

namespace cuewell::app {

namespace cp = cuewell::platform;

namespace {

// How long a folder or a typed file may keep the dialog waiting.
constexpr int kFolderWaitMs = 1500;

// Display text for raw name bytes; used both for item captions and for the sort order.
QString Shown(const std::string& name) { return QString::fromStdString(cp::DisplayFileName(name)); }

std::string Lower(std::string s) {
  // Lowers ASCII A–Z only and leaves every other byte as it is, so names in any encoding compare
  // the same way.
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string HomeFolder() {
  const QByteArray home = QDir::homePath().toLocal8Bit();
  // Falls back to the root when Qt reports no home path.
  return home.isEmpty() ? std::string("/") : home.toStdString();
}

std::string Joined(const std::string& folder, const std::string& name) {
  // Adds a slash only when one is missing: "/" with "a.wav" gives "/a.wav", and "/music" gives
  // "/music/a.wav". An empty folder yields the bare name.
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

// The FFmpeg file class's extensions ("*.flac;*.ogg;..."): one more choice,
// and "All Audio Files" takes them too (its caption stays as it was).
QStringList TOpenDialog::Filters() {
  // The order here must match the cases in FilterMatches, because the combo index chooses the
  // rule.
  return {QStringLiteral("All Audio Files (*.wav;*.mp?;*.atx)"), QStringLiteral("Wave Files (*.wav)"),
          QStringLiteral("MPEG Audio Files (*.mp?)"), QStringLiteral("Antex MPEG Files (*.atx)"),
          QStringLiteral("FLAC, Ogg, Opus, AAC, AIFF and more (%1)")
              .arg(QString::fromStdString(TMMAVFile::ClassExtensions()))};
}

bool TOpenDialog::FilterMatches(int index, const std::string& name) {
  // The last dot decides, so "mix.final.MP3" has the extension "mp3". A name without a dot matches
  // no type.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = Lower(name.substr(dot + 1));
  const bool wave = ext == "wav", mpeg = ext == "mp2" || ext == "mp3", antex = ext == "atx";
  // Semicolons wrap the whole list so each pattern is bounded on both sides; ";*.og;" cannot match
  // inside ";*.ogg;".
  const std::string listed = ";" + Lower(TMMAVFile::ClassExtensions()) + ";";
  const bool more = listed.find(";*." + ext + ";") != std::string::npos;
  switch (index) {
    // "All Audio Files" also takes the last choice's extensions, though its caption does not name
    // them. The "mp?" choice takes only mp2 and mp3.
    case 0: return wave || mpeg || antex || more;
    case 1: return wave;
    case 2: return mpeg;
    case 3: return antex;
    case 4: return more;
    default: return false;
  }
}

TOpenDialog::TOpenDialog(const std::string& folder, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("OpenDialog"));
  setWindowTitle(QStringLiteral("Open"));
  setModal(true);
  resize(560, 420);

  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("Look in:"), this), 0, 0);
  FolderEdit = new QLineEdit(this);
  FolderEdit->setObjectName(QStringLiteral("FolderEdit"));
  grid->addWidget(FolderEdit, 0, 1);
  UpButton = new QPushButton(QStringLiteral("Up"), this);
  UpButton->setObjectName(QStringLiteral("UpButton"));
  // Without auto-default, focusing Up does not make it the Enter target, so Enter keeps reaching
  // Open.
  UpButton->setAutoDefault(false);
  grid->addWidget(UpButton, 0, 2);

  FileList = new QListWidget(this);
  FileList->setObjectName(QStringLiteral("FileList"));
  grid->addWidget(FileList, 1, 0, 1, 3);
  StatusLabel = new QLabel(this);
  StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
  StatusLabel->setWordWrap(true);
  grid->addWidget(StatusLabel, 2, 0, 1, 3);

  grid->addWidget(new QLabel(QStringLiteral("File name:"), this), 3, 0);
  NameEdit = new QLineEdit(this);
  NameEdit->setObjectName(QStringLiteral("fileNameEdit"));
  grid->addWidget(NameEdit, 3, 1);
  OpenButton = new QPushButton(QStringLiteral("Open"), this);
  OpenButton->setObjectName(QStringLiteral("OpenButton"));
  OpenButton->setDefault(true);
  grid->addWidget(OpenButton, 3, 2);

  grid->addWidget(new QLabel(QStringLiteral("Files of type:"), this), 4, 0);
  FilterCombo = new QComboBox(this);
  FilterCombo->setObjectName(QStringLiteral("FilterCombo"));
  FilterCombo->addItems(Filters());
  grid->addWidget(FilterCombo, 4, 1);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  CancelButton->setAutoDefault(false);
  grid->addWidget(CancelButton, 4, 2);

  connect(OpenButton, &QPushButton::clicked, this, &TOpenDialog::Open);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(UpButton, &QPushButton::clicked, this, [this] {
    // When FolderPart yields nothing, the dialog goes to the root.
    const std::string up = cuewell::player::FolderPart(m_folder);
    SetFolder(up.empty() ? "/" : up);
  });
  // Changing the type re-filters the cached entries without reading the folder again.
  connect(FilterCombo, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
  connect(FileList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // The item is null while the list is being cleared.
    if (item) NameEdit->setText(item->text());
  });
  connect(FileList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { Activate(item); });

  SetFolder(folder.empty() ? HomeFolder() : folder);
  // A status text after SetFolder means the given folder could not be listed. SetFolder clears the
  // label, so the first reason is saved and shown again over the home folder's listing.
  if (!StatusLabel->text().isEmpty() && !folder.empty()) {
    const QString why = StatusLabel->text();
    SetFolder(HomeFolder());
    StatusLabel->setText(why);
  }
  NameEdit->setFocus();
}

std::string TOpenDialog::RawName(const QListWidgetItem* item) {
  const QByteArray raw = item->data(Qt::UserRole).toByteArray();
  return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

void TOpenDialog::SetFolder(const std::string& folder) {
  // m_folder is set before the listing, so an unreadable folder still becomes current, with an
  // empty list.
  m_folder = folder;
  FolderEdit->setText(Shown(folder));
  StatusLabel->clear();
  m_entries.clear();
  const cp::FolderListing listing = cp::ListFolderWithin(folder, kFolderWaitMs);
  if (listing.Check.Ok()) {
    for (const cp::FolderEntry& e : listing.Entries) m_entries.push_back(Entry{e.Name, e.IsFolder});
  } else {
    StatusLabel->setText(QStringLiteral("The folder cannot be read: %1").arg(QString::fromStdString(listing.Check.Reason())));
  }
  // Folders first, then by the name as shown, without regard to case.
  std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
    if (a.IsFolder != b.IsFolder) return a.IsFolder;
    const int c = Shown(a.Name).compare(Shown(b.Name), Qt::CaseInsensitive);
    // Names that are equal apart from case, such as "a.wav" and "A.wav", are ordered by their raw
    // bytes, so the order never depends on the sort's whims.
    return c != 0 ? c < 0 : a.Name < b.Name;
  });
  Fill();
}

void TOpenDialog::Fill() {
  FileList->clear();
  const QIcon folderIcon = style()->standardIcon(QStyle::SP_DirIcon);
  const QIcon fileIcon = style()->standardIcon(QStyle::SP_FileIcon);
  for (const Entry& e : m_entries) {
    // Folders are listed whatever type is chosen.
    if (!e.IsFolder && !FilterMatches(FilterCombo->currentIndex(), e.Name)) continue;
    auto* item = new QListWidgetItem(e.IsFolder ? folderIcon : fileIcon, Shown(e.Name), FileList);
    item->setData(Qt::UserRole, QByteArray(e.Name.data(), static_cast<qsizetype>(e.Name.size())));
    item->setData(Qt::UserRole + 1, e.IsFolder);
  }
}

bool TOpenDialog::SelectListed(const std::string& name) {
  for (int i = 0; i < FileList->count(); ++i) {
    // Compares raw bytes, and only among entries that pass the current filter.
    if (RawName(FileList->item(i)) != name) continue;
    // Making the row current fires currentItemChanged, which copies the item's text into the name
    // field.
    FileList->setCurrentRow(i);
    return true;
  }
  return false;
}

void TOpenDialog::Activate(QListWidgetItem* item) {
  if (!item) return;
  const std::string path = Joined(m_folder, RawName(item));
  if (item->data(Qt::UserRole + 1).toBool()) {
    SetFolder(path);
    // Clears the name so that the next Open does not try the folder's name inside itself.
    NameEdit->clear();
    return;
  }
  // Rejects anything that is not a regular file or does not answer within kFolderWaitMs.
  const cp::FileCheck check = cp::CheckRegularFileWithin(path, kFolderWaitMs);
  if (!check.Ok()) {
    StatusLabel->setText(QStringLiteral("%1: %2").arg(item->text(), QString::fromStdString(check.Reason())));
    return;
  }
  m_selected = path;
  accept();
}

void TOpenDialog::Open() {
  // Enter in "Look in:" goes to the folder typed there.
  if (FolderEdit->hasFocus()) {
    SetFolder(FolderEdit->text().toStdString());
    // Focus goes back to the name field, so the next Enter opens rather than re-entering the
    // folder.
    NameEdit->setFocus();
    return;
  }
  const QString typed = NameEdit->text().trimmed();
  QListWidgetItem* current = FileList->currentItem();
  // The listed entry the name shows (its own bytes, whatever the text).
  if (current && (typed.isEmpty() || typed == current->text())) {
    Activate(current);
    return;
  }
  if (typed.isEmpty()) return;
  std::string path = typed.toStdString();
  // Expands "~" and "~/x" to the home folder ("~/x" becomes home + "/x"). Other tilde forms are
  // left as typed.
  if (path == "~" || path.rfind("~/", 0) == 0) path = HomeFolder() + path.substr(1);
  // path is not empty here, because the trimmed text was not empty. A relative name is taken
  // inside the current folder.
  if (path.front() != '/') path = Joined(m_folder, path);
  const cp::FileCheck check = cp::CheckRegularFileWithin(path, kFolderWaitMs);
  // A folder fails the regular-file check as NotRegular, and its mode shows it is a directory, so
  // the dialog enters it instead of reporting it.
  if (check.State == cp::FileState::NotRegular && S_ISDIR(check.Mode)) {
    SetFolder(path);
    NameEdit->clear();
    return;
  }
  if (!check.Ok()) {
    StatusLabel->setText(QStringLiteral("%1: %2").arg(typed, QString::fromStdString(check.Reason())));
    return;
  }
  m_selected = path;
  accept();
}

}  // namespace cuewell::app
