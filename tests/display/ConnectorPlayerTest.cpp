// The player's display wiring with the real meters and lights: two
// connectors behind the output device, the master meter on both, the playing
// slot's meter on the first (moved at every Play), the two lights on the
// first. On the null device, in real time.
#include <gtest/gtest.h>

#include <memory>

#include "display/ConnectorDoubles.h"
#include "display/DisplayTestUtil.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMMemSurface.h"
#include "engine/output/MMWavOut.h"
#include "support/PlayerDisplaySettings.h"

using namespace conntest;

namespace {

class ConnectorPlayer : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    cp::SetWaveOutBackend("null");
    wo = new TMMWaveOut(&window);
    c1 = new TMMConnector(&window);
    c2 = new TMMConnector(&window);
    master = new TMMLevel(&window);
    light1 = new TMMLight(&window);
    light2 = new TMMLight(&window);
    for (auto& slot : slots) {
      slot = new TMMLevel(&window);
      disptest::SlotMeterSettings(*slot);
    }
    disptest::MasterMeterSettings(*master);
    playerdisplays::LightSettings(*light1, chRight);
    playerdisplays::LightSettings(*light2, chLeft);
    master->SetSurface(&masterSurface);
    light1->SetSurface(&lightSurface);
    wo->SetCallBackMode(cmThread);
    wo->SetBufferSize(4096);
    wo->SetInput(&source);
    wo->SetOutput(c1);
    c1->SetOutput(c2);
    c1->SetLevel1(master);
    c1->SetLight1(light1);
    c1->SetLight2(light2);
    c2->SetLevel1(master);
    const WAVEFORMATEX f = Stereo16();
    source.SetWaveFormat(&f);
  }
  // As the Play button: close the device, move the second meter, start.
  void Play(int slot) {
    wo->Close();
    c1->SetLevel2(slots[slot]);
    wo->Start();
  }

  // A steady tone: 440 Hz at -6 dB on both channels. It outlives the device,
  // which the window destroys.
  testsupport::FakeSource source{testsupport::Tone16(440, 16384, 44100, 2)};
  TMMComponent window;  // owns everything else, as the main window does
  TMMWaveOut* wo;
  TMMConnector *c1, *c2;
  TMMLevel* master;
  TMMLevel* slots[3];
  TMMLight *light1, *light2;
  TMMMemorySurface masterSurface{417, 16}, lightSurface{345, 90};
};

TEST_F(ConnectorPlayer, MetersAndLightsFollowThePlayingSlot) {
  EXPECT_EQ(c1->Level1(), master);
  EXPECT_EQ(c1->Light2(), light2);
  int updates = 0;
  c1->OnTrigger = [&](TMMConnector*) { ++updates; };
  Play(0);
  ASSERT_TRUE(Pump([&] { return master->Value() > 0 && slots[0]->Value() > 0 && updates > 200; }));
  const int64_t lightFrames = lightSurface.PresentCount();
  ASSERT_TRUE(Pump([&] { return lightSurface.PresentCount() > lightFrames + 20; }));
  EXPECT_GT(masterSurface.PresentCount(), 0);

  Play(2);
  EXPECT_EQ(c1->Level2(), slots[2]);
  EXPECT_EQ(slots[0]->Value(), 0) << "reset when the device closed";
  ASSERT_TRUE(Pump([&] { return slots[2]->Value() > 0; }));
  EXPECT_EQ(slots[0]->Value(), 0) << "the slot played before no longer moves";

  // A meter destroyed while it is fed: the connector carries on.
  delete slots[2];
  slots[2] = nullptr;
  EXPECT_EQ(c1->Level2(), nullptr);
  const int at = updates;
  ASSERT_TRUE(Pump([&] { return updates > at + 100; }));
  wo->Close();
  EXPECT_EQ(master->Value(), 0);
}

}  // namespace
