// The studio's sound servers in the output preferences: the sound servers'
// ALSA PCMs ("pipewire", "pulse", defined by a configuration of the test's
// own) and a running JACK server (a `jackd -d dummy` the test starts) are
// listed; the JACK entry chosen is stored and the player plays through it,
// now and at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <string>

#include "AppTestSupport.h"
#include "app/Unit1.h"
#include "app/uDrvOut.h"
#include "engine/output/MMWavOut.h"
#include "platform/WaveOut.h"

using cuewell::app::TForm1;
using namespace cuewell::apptest;

namespace {

constexpr const char* kJackEntry = "JACK client cuewell (system playback)";

QStringList Items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// The names of the devices the player's backend offers now.
QStringList DeviceNames() {
  QStringList names;
  for (int i = 0; i < static_cast<int>(cuewell::platform::waveOutGetNumDevs()); ++i)
    names << QString::fromStdString(TMMWaveOut::WaveOutDeviceName(i));
  return names;
}

class StudioDevices : public PlayerTest {
 protected:
  void SetUp() override {
    if (access("/usr/bin/jackd", X_OK) != 0) GTEST_SKIP() << "jackd is not installed (Debian package jackd2)";
    const QString conf = m_env.Path("asound.conf");
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // As the sound servers' ALSA plug-ins define them (no hint shows them),
    // and a card of this test's own, so that a list made for another test's
    // configuration (the backend keeps one for 2 s) is told apart.
    file.write(
        "pcm.pipewire { type null }\npcm.pulse { type null }\n"
        "pcm.cuewell_desk { type null; hint { show on; description \"Studio Desk\" } }\n");
    file.close();
    setenv("ALSA_CONFIG_PATH", conf.toLocal8Bit().constData(), 1);
    m_server = "cuewell-studio-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", m_server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    m_env.SetWaveOut("alsa");
  }
  void TearDown() override {
    PlayerTest::TearDown();
    // The player's JACK client leaves before its server.
    cuewell::platform::waveOutReleaseKept();
    StopJack();
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("JACK_DEFAULT_SERVER");
  }
  bool StartJack() {
    m_jackd = fork();
    if (m_jackd == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/bin/jackd", "jackd", "-n", m_server.c_str(), "-d", "dummy", "-r", "44100", "-p", "256",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_jackd <= 0) return false;
    // Up: it takes clients (a listing of a moment ago may still offer the
    // server of the last run).
    QProcess wait;
    wait.start("jack_wait", {"-s", QString::fromStdString(m_server), "-w", "-t", "15"});
    if (!wait.waitForFinished(20000) || wait.exitCode() != 0) return false;
    // Listed with this test's devices.
    return WaitUntil(
        [] {
          const QStringList names = DeviceNames();
          return names.contains(kJackEntry) && names.contains("Studio Desk") &&
                 names.contains("PipeWire Sound Server") && names.contains("PulseAudio Sound Server");
        },
        15000);
  }
  void StopJack() {
    if (m_jackd <= 0) return;
    kill(m_jackd, SIGTERM);
    int status = 0;
    waitpid(m_jackd, &status, 0);
    m_jackd = -1;
  }
  // The ports on the test's server, with their connections.
  QString JackPorts() {
    QProcess lsp;
    lsp.start("jack_lsp", {"-c"});
    lsp.waitForFinished(10000);
    return QString::fromLocal8Bit(lsp.readAllStandardOutput());
  }

  std::string m_server;
  pid_t m_jackd = -1;
};

TEST_F(StudioDevices, SoundServersAreListedAndTheJackEntryChosenPlays) {
  StoreCart(0, 1, MakeCart(m_env, "cart.wav"));
  ASSERT_TRUE(StartJack()) << "the JACK server did not come up: " << DeviceNames().join(", ").toStdString();
  TForm1& f = Start();
  cuewell::app::TfDrvOut dialog(f.MMWaveOut1);
  dialog.StoreSetting = [&f](const std::string& name, const TMMVariant& value) { f.WriteSetting(name, value); };
  dialog.show();
  const QStringList items = Items(dialog.PlayCombo);
  EXPECT_TRUE(items.contains("PipeWire Sound Server")) << items.join(", ").toStdString();
  EXPECT_TRUE(items.contains("PulseAudio Sound Server")) << items.join(", ").toStdString();
  ASSERT_EQ(items.back(), kJackEntry) << items.join(", ").toStdString();
  const int jack = static_cast<int>(items.size()) - 1;
  dialog.PlayCombo->setCurrentIndex(jack);
  dialog.btnOk->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(StoredInt("DeviceID out"), jack - 1);

  QTest::mouseClick(f.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(f.OnAir()) << m_answers.Boxes().join("; ").toStdString();
  EXPECT_TRUE(f.MMWaveOut1->IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return f.MMWaveOut1->GetPosition() > 0; }));
  const QString ports = JackPorts();
  EXPECT_TRUE(ports.contains("cuewell:out_1\n   system:playback_1")) << ports.toStdString();

  // The next start takes the stored entry, without a word.
  TForm1& again = Restart();
  EXPECT_EQ(again.MMWaveOut1->DeviceID(), jack - 1);
  QTest::mouseClick(again.PlayButton(1), Qt::LeftButton);
  ASSERT_TRUE(again.OnAir());
  ASSERT_TRUE(WaitUntil([&] { return again.MMWaveOut1->GetPosition() > 0; }));
  EXPECT_TRUE(m_answers.Boxes().isEmpty()) << m_answers.Boxes().join("; ").toStdString();
}

}  // namespace
