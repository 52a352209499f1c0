#include <gtest/gtest.h>

#include <memory>

#include "DisplayTestUtil.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMScale.h"

namespace {

// Stands in for a connector: a component of the same owner that feeds one
// display and drops it when told that it leaves.
class Feeder : public TMMComponent {
 public:
  explicit Feeder(TMMComponent* owner) : TMMComponent(owner) {}
  TMMDisplayClient* display = nullptr;
  TMMComponent* displayComponent = nullptr;
  int notices = 0;
  bool wholeAtNotice = false;

  void Attach(TMMComponent* c) {
    displayComponent = c;
    display = dynamic_cast<TMMDisplayClient*>(c);
  }
  void Feed() {
    if (!display) return;
    std::vector<int16_t> piece(static_cast<size_t>(display->BytesPerUpdate()) / 2);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<int16_t>((i * 7919) % 30000 - 15000);
    display->ProcessData(piece.data());
  }
  void Notification(TMMComponent* c, TOperation op) override {
    if (op == opRemove && c == displayComponent) {
      ++notices;
      // The display is still whole while the notice is delivered.
      wholeAtNotice = dynamic_cast<TMMDisplayClient*>(c) != nullptr;
      display = nullptr;
      displayComponent = nullptr;
    }
    TMMComponent::Notification(c, op);
  }
};

template <typename Display>
void DestroyWhileFed(void (*setup)(Display&)) {
  TMMComponent owner;
  auto* feeder = new Feeder(&owner);
  TMMMemorySurface surface(500, 100);
  for (int round = 0; round < 20; ++round) {
    auto* display = new Display(&owner);
    setup(*display);
    display->SetSurface(&surface);
    feeder->Attach(display);
    for (int i = 0; i < 5 + round; ++i) feeder->Feed();
    delete display;
    EXPECT_EQ(feeder->display, nullptr);
    feeder->Feed();  // nothing left to feed
  }
  EXPECT_EQ(feeder->notices, 20);
  EXPECT_TRUE(feeder->wholeAtNotice);
  // The owner takes the last display down with the feeder.
  auto* display = new Display(&owner);
  setup(*display);
  feeder->Attach(display);
  feeder->Feed();
}

TEST(DisplayLifetime, DestroyingALevelMeterWhileItIsFedAndTicking) {
  // A held peak keeps the tick service's thread working on the meter until
  // it is destroyed.
  DestroyWhileFed<TMMLevel>([](TMMLevel& l) {
    disptest::SlotMeterSettings(l);
    l.SetPeakDelay(0);
    l.SetPeakSpeed(1);
    l.SetValue(100);
  });
}

TEST(DisplayLifetime, DestroyingALightWhileItIsFed) {
  DestroyWhileFed<TMMLight>([](TMMLight& l) {
    l.SetBounds(0, 0, 345, 90);
    l.SetBitLength(b16Bit);
    l.SetKind(lkSphere);
  });
}

TEST(DisplayLifetime, AnOwnerDestroysItsDisplaysAndTheirTickClients) {
  for (int i = 0; i < 50; ++i) {
    TMMComponent owner;
    new TMMLevel(&owner);
    new TMMLevelScale(&owner);
    auto* level = new TMMLevel(&owner);
    level->SetPeakDelay(0);
    level->SetValue(100);
    new TMMLight(&owner);
    EXPECT_EQ(owner.ComponentCount(), 4);
  }
}

}  // namespace
