// The desktop entry and the icon that `make install` puts in share/.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QXmlStreamReader>


namespace {
// The repository's data/ folder (beside tests/).
const QString kSourceData = QDir::cleanPath(QStringLiteral(CUEWELL_TEST_DATA "/../../data")) + "/";
}

TEST(DesktopEntry, PassesTheValidatorAndNamesTheProgramAndIcon) {
  const QString entry = kSourceData + "cuewell.desktop";
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QString text = QString::fromUtf8(file.readAll());
  // Each key must stand on a line of its own, with a newline before and after it.
  EXPECT_TRUE(text.contains("\nExec=cuewell\n"));
  EXPECT_TRUE(text.contains("\nIcon=cuewell\n"));
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  // The Exec and Icon checks above have already run when the validator is missing.
  if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps)";
  QProcess run;
  run.start(validator, {entry});
  ASSERT_TRUE(run.waitForFinished(30000));
  // On failure both of the validator's output streams are shown.
  EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardOutput().toStdString()
                               << run.readAllStandardError().toStdString();
}

TEST(DesktopEntry, IconIsAScalableSvg) {
  QFile file(kSourceData + "cuewell.svg");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  // The root element must be svg and carry a non-empty viewBox.
  ASSERT_TRUE(xml.readNextStartElement());
  EXPECT_EQ(xml.name(), QStringLiteral("svg"));
  EXPECT_FALSE(xml.attributes().value("viewBox").isEmpty());
  while (!xml.atEnd()) xml.readNext();
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
}
