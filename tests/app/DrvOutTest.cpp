// The output preferences dialog against real output devices: the null
// backend's, and two ALSA null devices from a test configuration.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <cstdlib>
#include <memory>

#include "AppTestSupport.h"
#include "app/uDrvOut.h"
#include "app/Unit1.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "platform/WaveOut.h"

using namespace cuewell::app;
using cuewell::apptest::ModalAnswers;
using cuewell::apptest::TestEnvironment;
using cuewell::apptest::WaitUntil;

namespace {

// A default that no stored value has, so reading it back shows that nothing was stored.
constexpr int32_t kUnset = 12345;

int32_t Stored(const char* name) {
  return ReadRegValue(HKEY_CURRENT_USER, kRegistryKey, name, TMMVariant(kUnset)).AsInteger();
}

class DrvOutTest : public ::testing::Test {
 protected:
  TestEnvironment settings;
  ModalAnswers boxes;
  // ALSA_CONFIG_PATH is unset even when a test never set it; the output variable is restored by
  // TestEnvironment.
  ~DrvOutTest() override { unsetenv("ALSA_CONFIG_PATH"); }

  // Two playback devices: ALSA null devices named by a configuration of
  // this test's own (the ALSA device list is cached for a moment, so wait
  // until it shows them).
  void UseTwoAlsaDevices() {
    const QString conf = settings.Path("asound.conf");
    QFile file(conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Two null PCMs with hints shown, so they appear as playback devices under these descriptions.
    file.write("pcm.cuewell_one { type null; hint { show on; description \"Studio Card One\" } }\n"
               "pcm.cuewell_two { type null; hint { show on; description \"Studio Card Two\" } }\n");
    file.close();
    setenv("ALSA_CONFIG_PATH", conf.toLocal8Bit().constData(), 1);
    settings.SetWaveOut("alsa");
    // The device list can lag behind the new configuration, so this polls for up to 5000 ms until
    // exactly two devices show.
    ASSERT_TRUE(WaitUntil([] { return cuewell::platform::waveOutGetNumDevs() == 2; }, 5000));
  }
};

// The combo's texts in order, for comparing with an expected list.
QStringList Items(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

}  // namespace

TEST_F(DrvOutTest, ListsMapperThenDevicesAndStoresTheChoice) {
  UseTwoAlsaDevices();
  TMMWaveOut device;
  ASSERT_EQ(device.NumDevs(), 2);
  device.SetDeviceID(1);
  device.SetCallBackMode(cmThread);
  TfDrvOut dialog(&device);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Output Preferences");
  // The first entry is the mapper, so device n sits at index n + 1: device 1 is index 2, Studio
  // Card Two.
  EXPECT_EQ(Items(dialog.PlayCombo),
            (QStringList{"Default output (ALSA)", "Studio Card One", "Studio Card Two"}));
  EXPECT_EQ(dialog.PlayCombo->currentIndex(), 2);
  EXPECT_TRUE(dialog.radioThread->isChecked());
  // With thread callbacks chosen, the interrupt mode is offered disabled.
  EXPECT_FALSE(dialog.radioInterrupt->isEnabled());

  // Index 0, the mapper, is stored as -1, and the window mode as its enum value.
  dialog.PlayCombo->setCurrentIndex(0);
  dialog.radioWindow->setChecked(true);
  dialog.btnOk->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(device.DeviceID(), MapperId);
  EXPECT_EQ(device.CallBackMode(), cmWindow);
  EXPECT_EQ(Stored("DeviceID out"), -1);
  EXPECT_EQ(Stored("CBMode out"), static_cast<int32_t>(cmWindow));
}

TEST_F(DrvOutTest, InvalidDeviceSelectsNothingAndStoresInvalid) {
  settings.SetWaveOut("null");
  TMMWaveOut device;
  device.SetDeviceID(InvalidId);
  device.SetCallBackMode(cmThread);
  TfDrvOut dialog(&device);
  dialog.show();
  // The null backend gives two entries of the same name; an invalid device matches neither, so
  // nothing is selected.
  EXPECT_EQ(Items(dialog.PlayCombo), (QStringList{"Null output", "Null output"}));
  EXPECT_EQ(dialog.PlayCombo->currentIndex(), -1);
  // Ok with nothing selected keeps the invalid id and the thread mode, and shows no box.
  dialog.btnOk->click();
  EXPECT_EQ(Stored("DeviceID out"), InvalidId);
  EXPECT_EQ(Stored("CBMode out"), static_cast<int32_t>(cmThread));
  EXPECT_TRUE(boxes.Boxes().isEmpty());
}

TEST_F(DrvOutTest, CancelEscapeAndCloseBoxChangeNothing) {
  settings.SetWaveOut("null");
  TMMWaveOut device;
  device.SetDeviceID(0);
  device.SetCallBackMode(cmThread);
  TfDrvOut dialog(&device);
  // Each pass changes the choice and leaves another way; the next show must display the device's
  // values again, index 1 for device 0.
  for (int way = 0; way < 3; ++way) {
    dialog.show();
    ASSERT_EQ(dialog.PlayCombo->currentIndex(), 1) << way;
    ASSERT_TRUE(dialog.radioThread->isChecked()) << way;
    dialog.PlayCombo->setCurrentIndex(0);
    dialog.radioWindow->setChecked(true);
    if (way == 0) dialog.btnCancel->click();
    if (way == 1) dialog.reject();  // Escape
    if (way == 2) dialog.close();   // the close box
    EXPECT_FALSE(dialog.isVisible()) << way;
    EXPECT_EQ(device.DeviceID(), 0) << way;
    EXPECT_EQ(device.CallBackMode(), cmThread) << way;
    // kUnset shows that no pass wrote anything.
    EXPECT_EQ(Stored("DeviceID out"), kUnset) << way;
    EXPECT_EQ(Stored("CBMode out"), kUnset) << way;
  }
}

TEST_F(DrvOutTest, NoDevicesLeaveTheListEmpty) {
  // An unknown backend selection offers no device at all.
  settings.SetWaveOut("nonexistent-backend");
  TMMWaveOut device;
  // An unknown backend has no devices, so the combo is empty and Ok stores InvalidId.
  ASSERT_EQ(device.NumDevs(), 0);
  TfDrvOut dialog(&device);
  dialog.show();
  EXPECT_EQ(dialog.PlayCombo->count(), 0);
  EXPECT_EQ(dialog.PlayCombo->currentIndex(), -1);
  dialog.btnOk->click();
  EXPECT_EQ(Stored("DeviceID out"), InvalidId);
}

TEST_F(DrvOutTest, OkWhileTheDeviceIsOpenShowsWhyAndStoresNothing) {
  settings.SetWaveOut("null:fast");
  TMMWaveOut device;
  // 16-bit stereo at 44100 Hz: 2 channels of 2 bytes make 4 bytes a frame, 44100 * 4 = 176400
  // bytes a second.
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 44100 * 4;
  device.SetWaveFormat(&format);
  TfDrvOut dialog(&device);
  dialog.show();
  // A slot started while the dialog was up.
  device.Open();
  ASSERT_TRUE(device.IsOpen());
  dialog.PlayCombo->setCurrentIndex(0);
  // While the device is open Ok is refused: the dialog stays up, one box carries the engine's
  // message, and neither the device nor the store changes.
  dialog.btnOk->click();
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_EQ(boxes.Boxes().size(), 1);
  EXPECT_TRUE(boxes.Boxes()[0].contains(QString::fromStdString(EngineMessage(msgPropertyWhileOpen))))
      << boxes.Boxes()[0].toStdString();
  EXPECT_EQ(device.DeviceID(), 0);
  EXPECT_EQ(Stored("DeviceID out"), kUnset);
  device.Close();
  // Once the device is closed, the same Ok goes through and stores the mapper, -1.
  dialog.btnOk->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(Stored("DeviceID out"), -1);
}
