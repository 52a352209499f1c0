// `cmake --install` into a temporary root (as `make install DESTDIR=...`):
// the installed command-line player finds its plug-ins in the staged
// lib/cuewell, and the staged skins are where the player looks for them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/uOutfit.h"

using namespace cuewell::apptest;

namespace {

const QString kBin = QStringLiteral(CUEWELL_BIN_DIR);

struct ToolRun {
  int exitCode = -1;
  QString output;
};

ToolRun Execute(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  ToolRun r;
  if (!p.waitForFinished(120000)) return r;
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = QString::fromLocal8Bit(p.readAll());
  return r;
}

}  // namespace

TEST(Install, StagedProgramsFindTheirPlugInsAndSkins) {
  for (const char* built : {"cuewell", "cuewell-play", "dsp_enh.so", "libmmmpeg32.so", "libcuewell_acmcodec.so"}) {
    if (!QFileInfo::exists(kBin + "/" + built)) GTEST_SKIP() << built << " is not built";
  }
  TestEnvironment env;
  QTemporaryDir stage;
  ASSERT_TRUE(stage.isValid());
  QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
  vars.insert("DESTDIR", stage.path());
  // As a component, so the build tree's install_manifest.txt (what
  // `make uninstall` removes) stays the one of the last real install.
  const ToolRun install = Execute(
      "cmake", {"--install", kBin + "/..", "--prefix", "/opt/cuewell-test", "--component", "Unspecified"}, vars);
  ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
  const QString root = stage.path() + "/opt/cuewell-test";
  for (const QString& file : {QString("bin/cuewell"), QString("bin/cuewell-play"), QString("lib/cuewell/dsp_enh.so"),
                              QString("lib/cuewell/libmmmpeg32.so"), QString("lib/cuewell/libcuewell_acmcodec.so"),
                              QString("share/applications/cuewell.desktop"),
                              QString("share/icons/hicolor/scalable/apps/cuewell.svg")}) {
    EXPECT_TRUE(QFileInfo(root + "/" + file).isFile()) << file.toStdString();
  }
  for (int i = 0; i < cuewell::app::kSkinCount; ++i) {
    EXPECT_TRUE(QFileInfo(root + "/share/cuewell/skins/" + cuewell::app::SkinFileName(i)).isFile()) << i;
  }

  // An MP3 needs the decoder library and --dsp the plug-in; neither is beside
  // the staged program, so both come from the staged lib/cuewell.
  const QString wav = env.Path("cart.wav"), mp3 = env.Path("cart.mp3");
  ASSERT_TRUE(RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.3", "sine", "440"}));
  ASSERT_TRUE(RunTool("lame", {"--quiet", wav, mp3}));
  QProcessEnvironment playEnv = QProcessEnvironment::systemEnvironment();
  playEnv.insert("CUEWELL_WAVEOUT", "null:fast");
  playEnv.insert("LD_DEBUG", "files");
  const ToolRun play = Execute(root + "/bin/cuewell-play", {"--dsp", mp3}, playEnv);
  EXPECT_EQ(play.exitCode, 0) << play.output.toStdString();
  EXPECT_TRUE(play.output.contains(QDir::cleanPath(root + "/lib/cuewell/dsp_enh.so")) ||
              play.output.contains(root + "/bin/../lib/cuewell/dsp_enh.so"))
      << play.output.toStdString();
  EXPECT_TRUE(play.output.contains(root + "/bin/../lib/cuewell/libmmmpeg32.so")) << play.output.toStdString();

  // A µ-law cart needs the codec driver module, also from the staged folder.
  const QString ulaw = env.Path("cart-ulaw.wav");
  ASSERT_TRUE(RunTool("sox", {wav, "-e", "u-law", "-b", "8", ulaw}));
  const ToolRun codec = Execute(root + "/bin/cuewell-play", {ulaw}, playEnv);
  EXPECT_EQ(codec.exitCode, 0) << codec.output.toStdString();
  EXPECT_TRUE(codec.output.contains(root + "/bin/../lib/cuewell/libcuewell_acmcodec.so")) << codec.output.toStdString();
}
