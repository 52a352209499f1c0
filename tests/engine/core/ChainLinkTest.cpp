// Linking, ownership, format announcement, buffer size and the base state
// operations of the chain core.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/ChainDoubles.h"

using namespace chaintest;

namespace {

// A null held format never matches; otherwise the comparison goes to SameFormat, so a component's
// held record can be checked against a local record that is a different object.
bool SameContent(const WAVEFORMATEX* a, const WAVEFORMATEX& b) { return a && SameFormat(a, &b); }

// Logs every removal notice it receives.
class NoticeRecorder : public TMMComponent {
 public:
  // The log pointer is only stored and never deleted, so the Log must outlive the recorder; each
  // test here declares its Log before the owner, which destroys the recorder first.
  NoticeRecorder(Log* log, TMMComponent* owner) : TMMComponent(owner), m_log(log) {}
  // Only removal notices are written, as "notice:" plus the removed component's name; every other
  // operation is ignored, which keeps the expected logs in the ownership tests to removals alone.
  void Notification(TMMComponent* component, TOperation operation) override {
    if (operation == opRemove) m_log->push_back("notice:" + component->Name());
  }

 private:
  Log* m_log;
};

}  // namespace

// Each case attempts a link that would close a cycle, link a stage to itself, or target a
// component without the needed link property; after every attempt the chain src, a, b, c must read
// exactly as it was built, and nothing may be logged.
TEST(ChainLink, CyclesSelfLinksAndMissingLinkPropertiesAreIgnored) {
  Log log;
  Source src("src", &log);
  Stage a("a", &log), b("b", &log), c("c", &log);
  Chain({&src, &a, &b, &c});
  log.clear();

  struct Case {
    const char* what;
    std::function<void()> link;
  };
  // The last case's Source exists only inside its lambda, so the checks after it also confirm that
  // c never took it as output.
  const Case cases[] = {
      {"input from downstream", [&] { a.SetInput(&c); }},
      {"input from directly below", [&] { b.SetInput(&c); }},
      {"input is itself", [&] { b.SetInput(&b); }},
      {"output is itself", [&] { b.SetOutput(&b); }},
      {"output to upstream", [&] { c.SetOutput(&a); }},
      {"output to the top", [&] { c.SetOutput(&src); }},
      {"output to a source (no Input property)", [&] { Source other("other", nullptr); c.SetOutput(&other); }},
  };
  // All seven link pointers are checked after each case, and the log is cleared so one case's
  // entries cannot hide another's.
  for (const Case& k : cases) {
    k.link();
    EXPECT_EQ(src.Output(), &a) << k.what;
    EXPECT_EQ(a.Input(), &src) << k.what;
    EXPECT_EQ(a.Output(), &b) << k.what;
    EXPECT_EQ(b.Input(), &a) << k.what;
    EXPECT_EQ(b.Output(), &c) << k.what;
    EXPECT_EQ(c.Input(), &b) << k.what;
    EXPECT_EQ(c.Output(), nullptr) << k.what;
    EXPECT_TRUE(log.empty()) << k.what << ": an ignored link must not even stop anything";
    log.clear();
  }
}

// Both directions are run: on true b takes src as input, on false src takes b as output; either
// way a must end without an input or link name, and b must receive src's format through the new
// link.
TEST(ChainLink, MovingASourceClearsTheOldPartnerByBroadcast) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  // Either side of the new link may be set; both must leave the old partner
  // without its input and the source pointing at the new stage.
  for (bool fromNewStage : {true, false}) {
    Source src("src", nullptr);
    Stage a("a", nullptr), b("b", nullptr);
    src.SetWaveFormat(&f);
    src.SetOutput(&a);
    ASSERT_TRUE(SameContent(a.WaveFormat(), f));

    if (fromNewStage)
      b.SetInput(&src);
    else
      src.SetOutput(&b);

    EXPECT_EQ(a.Input(), nullptr) << fromNewStage;
    EXPECT_EQ(a.InputLinkName(), "") << fromNewStage;
    EXPECT_EQ(src.Output(), &b) << fromNewStage;
    EXPECT_EQ(src.OutputLinkName(), "Input") << fromNewStage;
    EXPECT_EQ(b.Input(), &src) << fromNewStage;
    EXPECT_EQ(b.InputLinkName(), "Output") << fromNewStage;
    EXPECT_TRUE(SameContent(b.WaveFormat(), f)) << fromNewStage;
    if (!fromNewStage) {
      EXPECT_EQ(a.WaveFormat(), nullptr) << "the stage let go of loses its format";
    }
  }
}

// Two separate chains, a to b and c to d; giving d the input a takes a away from b and d away from
// c, so both old partners must lose their link.
TEST(ChainLink, StageMovedBetweenStagesKeepsBothChainsConsistent) {
  Stage a("a", nullptr), b("b", nullptr), c("c", nullptr), d("d", nullptr);
  Chain({&a, &b});
  Chain({&c, &d});
  d.SetInput(&a);  // a leaves b and feeds d; c loses its output
  EXPECT_EQ(b.Input(), nullptr);
  EXPECT_EQ(a.Output(), &d);
  EXPECT_EQ(c.Output(), nullptr);
  EXPECT_EQ(c.OutputLinkName(), "");
  EXPECT_EQ(d.Input(), &a);
}

// The 26-letter name keeps only its first 20 letters, and a name of exactly 20 is kept whole; both
// links are cleared again before a and b leave scope.
TEST(ChainLink, LinkNamesAreCutToTwentyCharacters) {
  Stage a("a", nullptr), b("b", nullptr);
  a.SetInputLink(&b, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  a.SetOutputLink(&b, "abcdefghijklmnopqrst");
  EXPECT_EQ(a.InputLinkName(), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(a.OutputLinkName(), "abcdefghijklmnopqrst");
  a.SetInputLink(nullptr, "");
  a.SetOutputLink(nullptr, "");
}

// Destroying the middle stage must clear the links on both sides, take the format from the stage
// below it, and leave src with its own format.
TEST(ChainLink, DestroyingAMiddleStageUnlinksBothSides) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Source src("src", nullptr);
  Stage after("after", nullptr);
  auto middle = std::make_unique<Stage>("middle", nullptr);
  src.SetWaveFormat(&f);
  Chain({&src, middle.get(), &after});
  ASSERT_TRUE(SameContent(after.WaveFormat(), f));

  middle.reset();
  EXPECT_EQ(src.Output(), nullptr);
  EXPECT_EQ(src.OutputLinkName(), "");
  EXPECT_EQ(after.Input(), nullptr);
  EXPECT_EQ(after.WaveFormat(), nullptr);
  EXPECT_TRUE(SameContent(src.WaveFormat(), f));
  // The registry lists live components, so after the middle one is destroyed only src and after
  // remain, giving a size of 2.
  const auto* registry = ComponentRegistry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->size(), 2u);
}

// Deaf overrides LinkChanging with an empty body, so the link handling it inherits never runs; the
// test therefore checks that destruction clears the partners' pointers even when their handling
// does nothing.
TEST(ChainLink, DestroyedComponentLeavesNoReferenceEvenWithAPartnerThatIgnoresTheBroadcast) {
  // A partner whose link handling does not let go (as a component with its
  // own port bookkeeping might) must still not keep pointing at the dead one.
  class Deaf : public Stage {
   public:
    using Stage::Stage;
    void LinkChanging(TMMDSPComponent*, bool, const std::string&) override {}
  };
  Deaf below("below", nullptr), above("above", nullptr);
  auto middle = std::make_unique<Stage>("middle", nullptr);
  Chain({&above, middle.get(), &below});
  middle.reset();
  EXPECT_EQ(below.Input(), nullptr);
  EXPECT_EQ(above.Output(), nullptr);
}

// The registry is null whenever no component lives, is filled in construction order, and keeps the
// order of the rest when one in the middle is destroyed.
TEST(ChainLink, RegistryListsComponentsInConstructionOrderWhileAnyLives) {
  EXPECT_EQ(ComponentRegistry(), nullptr);
  {
    Stage a("a", nullptr);
    auto b = std::make_unique<Stage>("b", nullptr);
    Stage c("c", nullptr);
    ASSERT_NE(ComponentRegistry(), nullptr);
    EXPECT_EQ(*ComponentRegistry(), (std::vector<TMMDSPComponent*>{&a, b.get(), &c}));
    b.reset();
    EXPECT_EQ(*ComponentRegistry(), (std::vector<TMMDSPComponent*>{&a, &c}));
  }
  EXPECT_EQ(ComponentRegistry(), nullptr);
}

// A worker's private chain (the loudness analyser's) is made, linked and
// destroyed beside the main thread's components without touching them or
// their list (ThreadSanitizer saw the worker call into a component the main
// thread was destroying).
TEST(ChainLink, APrivateScopeKeepsAWorkersComponentsApartFromTheProcesss) {
  // The main thread's a and b are linked before the worker starts; the worker's chain must not
  // appear in their registry, nor may theirs appear in its registry.
  Stage a("a", nullptr), b("b", nullptr);
  Chain({&a, &b});
  std::vector<TMMDSPComponent*> seen;
  std::thread worker([&] {
    // While this object lives the worker sees its own registry, which starts empty even though a
    // and b exist.
    const TPrivateComponents own;
    EXPECT_EQ(ComponentRegistry()->size(), 0u);
    Stage x("x", nullptr), y("y", nullptr);
    Chain({&x, &y});
    // The list is copied here, while x and y are still alive, because both are destroyed when the
    // lambda returns.
    seen = *ComponentRegistry();
    EXPECT_EQ(y.Input(), &x);
  });
  worker.join();
  EXPECT_EQ(seen.size(), 2u) << "x and y, in the scope's own list";
  EXPECT_EQ(*ComponentRegistry(), (std::vector<TMMDSPComponent*>{&a, &b})) << "the process's list as it was";
  EXPECT_EQ(b.Input(), &a);
}

// The owner deletes its components in reverse order of insertion; the recorder, inserted first, is
// deleted last and so hears the removal of c, b and a in turn.
TEST(ChainOwner, OwnerDestroysLastFirstAndTheOthersHearOfEachRemoval) {
  Log log;
  {
    TMMComponent owner;
    auto* recorder = new NoticeRecorder(&log, &owner);
    recorder->SetName("recorder");
    auto* a = new Stage("a", &log, &owner);
    auto* b = new Stage("b", &log, &owner);
    auto* c = new Stage("c", &log, &owner);
    Chain({a, b, c});
    EXPECT_EQ(owner.ComponentCount(), 4);
    EXPECT_EQ(a->Owner(), &owner);
    // Clearing here leaves only the entries that destruction writes.
    log.clear();
  }
  // Last inserted first; every removal is heard by those still owned (the
  // recorder is the first inserted and goes last).
  EXPECT_EQ(log, (Log{"c.destroyed", "notice:c", "b.destroyed", "notice:b", "a.destroyed", "notice:a"}));
  // Every component was owned, so the owner's destruction empties the registry and it goes back to
  // null.
  EXPECT_EQ(ComponentRegistry(), nullptr);
}

// Deleting an owned component by hand must remove it from its owner and unlink its partner, so the
// owner later deletes b only.
TEST(ChainOwner, HandDeletedComponentLeavesItsOwner) {
  TMMComponent owner;
  auto* a = new Stage("a", nullptr, &owner);
  auto* b = new Stage("b", nullptr, &owner);
  Chain({a, b});
  delete a;
  ASSERT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), b);
  EXPECT_EQ(b->Input(), nullptr);
  // The owner's destructor deletes b only; ASan reports a second delete of a.
}

// RemoveComponent takes b out of the owner without deleting it: it must lose its owner and both
// links, and c, cut off from a's format, must lose its format too.
TEST(ChainOwner, RemovalNoticeUnlinksThePartners) {
  const WAVEFORMATEX f = Pcm(8, 1, 8000);
  TMMComponent owner;
  auto* a = new Stage("a", nullptr, &owner);
  auto* b = new Stage("b", nullptr, &owner);
  auto* c = new Stage("c", nullptr, &owner);
  a->SetWaveFormat(&f);
  Chain({a, b, c});
  ASSERT_TRUE(SameContent(c->WaveFormat(), f));

  owner.RemoveComponent(b);  // b leaves the owner but lives on
  EXPECT_EQ(b->Owner(), nullptr);
  EXPECT_EQ(a->Output(), nullptr);
  EXPECT_EQ(c->Input(), nullptr);
  EXPECT_EQ(c->WaveFormat(), nullptr);
  EXPECT_EQ(b->Input(), nullptr);
  EXPECT_EQ(b->Output(), nullptr);
  EXPECT_EQ(owner.ComponentCount(), 2);
  // b is no longer owned, so the test deletes it itself.
  delete b;
}

// Inserting a into a second owner moves it: the first owner keeps only the recorder, which hears a
// removal notice for a; the first owner still deletes the recorder.
TEST(ChainOwner, InsertComponentMovesOwnership) {
  Log log;
  TMMComponent first, second;
  auto* recorder = new NoticeRecorder(&log, &first);
  auto* a = new Stage("a", nullptr, &first);
  second.InsertComponent(a);
  EXPECT_EQ(a->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 1);
  EXPECT_EQ(second.ComponentCount(), 1);
  EXPECT_EQ(log, (Log{"notice:a"}));
  (void)recorder;
}

// The 24-bit format is rejected by the volume stage with EMMVolumeError, which must reach the call
// on src; src keeps the new format, while the rejecting stage and every stage after it keep the
// old one.
TEST(ChainFormat, RejectedFormatKeepsTheOldOneAndTheErrorReachesTheSetter) {
  const WAVEFORMATEX good = Pcm(16, 2, 44100);
  const WAVEFORMATEX bad = Pcm(24, 2, 44100);
  Source src("src", nullptr);
  PcmOnlyStage volume("volume", nullptr);
  Stage after("after", nullptr);
  Chain({&src, &volume, &after});
  src.SetWaveFormat(&good);
  ASSERT_TRUE(SameContent(after.WaveFormat(), good));

  try {
    src.SetWaveFormat(&bad);
    FAIL() << "the rejection must reach the setter";
  } catch (const EMMVolumeError& e) {
    EXPECT_STREQ(e.what(), "Invalid WaveFormat");
  }
  EXPECT_TRUE(SameContent(src.WaveFormat(), bad)) << "components before the rejecting one keep the new format";
  EXPECT_TRUE(SameContent(volume.WaveFormat(), good));
  EXPECT_TRUE(SameContent(after.WaveFormat(), good));

  // A null format is accepted by the rejecting stage as well, and it clears the formats of that
  // stage and the stage after it.
  src.SetWaveFormat(nullptr);  // none is always accepted
  EXPECT_EQ(volume.WaveFormat(), nullptr);
  EXPECT_EQ(after.WaveFormat(), nullptr);
}

// Loading brackets nest: src is entered twice, so its format is announced only when its second
// EndLoading brings it out; a, still loading, then holds it back from b until a's own EndLoading.
TEST(ChainFormat, AnnouncementWaitsForTheEndOfLoading) {
  const WAVEFORMATEX f = Pcm(16, 1, 22050);
  Source src("src", nullptr);
  Stage a("a", nullptr), b("b", nullptr);
  // Restoring a window's chain: every component is inside its bracket while
  // settings and links are restored.
  for (TMMDSPComponent* c : {static_cast<TMMDSPComponent*>(&src), static_cast<TMMDSPComponent*>(&a),
                             static_cast<TMMDSPComponent*>(&b)})
    c->BeginLoading();
  src.BeginLoading();  // nested
  src.SetWaveFormat(&f);
  Chain({&src, &a, &b});
  EXPECT_EQ(a.WaveFormat(), nullptr);
  src.EndLoading();
  EXPECT_EQ(a.WaveFormat(), nullptr) << "still inside the outer bracket";

  // The held pointer is taken before the last EndLoading to show that the announcement passes on
  // the same record instead of replacing it.
  const WAVEFORMATEX* held = src.WaveFormat();
  src.EndLoading();
  EXPECT_EQ(src.WaveFormat(), held) << "re-announcing copies nothing";
  EXPECT_TRUE(SameContent(a.WaveFormat(), f));
  EXPECT_EQ(b.WaveFormat(), nullptr) << "a is still loading and holds it back";
  a.EndLoading();
  EXPECT_TRUE(SameContent(b.WaveFormat(), f));
  b.EndLoading();
  src.EndLoading();  // unbalanced: ignored
  EXPECT_FALSE(src.Loading());
}

// Passing a component its own held record must keep that exact pointer and still count one more
// announcement at the stage below it.
TEST(ChainFormat, SettingTheHeldRecordOnlyAnnouncesItAgain) {
  const WAVEFORMATEX f = Pcm(8, 2, 11025);
  Stage a("a", nullptr), b("b", nullptr);
  a.SetWaveFormat(&f);
  Chain({&a, &b});
  WAVEFORMATEX* held = a.WaveFormat();
  ASSERT_NE(held, &f);
  const int before = b.formatAnnouncements;
  a.SetWaveFormat(held);
  EXPECT_EQ(a.WaveFormat(), held);
  EXPECT_EQ(b.formatAnnouncements, before + 1);
  EXPECT_TRUE(SameContent(b.WaveFormat(), f));
}

TEST(ChainFormat, LinkingAnnouncesTheUpstreamFormat) {
  const WAVEFORMATEX f = Pcm(16, 2, 48000);
  const WAVEFORMATEX g = Pcm(8, 1, 8000);
  Source src("src", nullptr);
  Stage a("a", nullptr), b("b", nullptr);
  src.SetWaveFormat(&f);
  b.SetWaveFormat(&g);
  // a has neither an input nor a format, so linking it to b replaces b's format with none.
  a.SetOutput(&b);  // a has no input and no format: b's format is replaced by none
  EXPECT_EQ(b.WaveFormat(), nullptr);
  a.SetInput(&src);
  EXPECT_TRUE(SameContent(a.WaveFormat(), f));
  EXPECT_TRUE(SameContent(b.WaveFormat(), f));
  a.SetInput(nullptr);
  EXPECT_EQ(a.WaveFormat(), nullptr);
  EXPECT_EQ(b.WaveFormat(), nullptr);
}

// Each case runs on a freshly opened and started stage; when a change stops it, "s.Stop" must be
// the first entry logged. The same-size case takes 2048 to be the stage's current size.
TEST(ChainState, ChangesStopAStartedComponentFirst) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Log log;
  Stage other("other", nullptr), top("top", nullptr);
  struct Case {
    const char* what;
    std::function<void(Stage&)> change;
    bool stops;
  };
  const Case cases[] = {
      {"Input", [&](Stage& s) { s.SetInput(&top); }, true},
      {"Output", [&](Stage& s) { s.SetOutput(&other); }, true},
      {"BufferSize", [&](Stage& s) { s.SetBufferSize(4096); }, true},
      {"same BufferSize", [&](Stage& s) { s.SetBufferSize(2048); }, false},
      {"WaveFormat", [&](Stage& s) { s.SetWaveFormat(&f); }, true},
      {"held WaveFormat again", [&](Stage& s) { s.SetWaveFormat(s.WaveFormat()); }, false},
  };
  for (const Case& k : cases) {
    Stage s("s", &log);
    s.ChainOpen();
    s.ChainStart();
    log.clear();
    k.change(s);
    EXPECT_EQ(!s.Started(), k.stops) << k.what;
    EXPECT_EQ(!log.empty() && log.front() == "s.Stop", k.stops) << k.what;
    // s is unlinked from top and other before it goes out of scope, so the next case finds both
    // with no links.
    s.SetInput(nullptr);
    s.SetOutput(nullptr);
    log.clear();
  }
}

// While opened, the active size is the requested size rounded down to whole blocks, but never
// below one block: 1000 over 24 gives 41 blocks, so 984; 3 over 4 would round to 0, so one block,
// 4. With no format, 1000 stays 1000, and -5 becomes 0.
TEST(ChainState, ActiveBufferSizeFollowsTheBlockAlign) {
  WAVEFORMATEX frame24 = Pcm(16, 2, 44100);
  frame24.nBlockAlign = 24;
  const WAVEFORMATEX stereo16 = Pcm(16, 2, 44100);
  struct Case {
    int32_t requested;
    const WAVEFORMATEX* format;
    uint32_t active;
  };
  const Case cases[] = {
      {1000, &stereo16, 1000}, {1000, &frame24, 984}, {3, &stereo16, 4}, {1000, nullptr, 1000}, {-5, nullptr, 0},
  };
  for (const Case& k : cases) {
    Stage s("s", nullptr);
    s.SetBufferSize(k.requested);
    s.SetWaveFormat(k.format);
    s.ChainOpen();
    EXPECT_EQ(s.ActiveBufferSize(), k.active) << k.requested;
    // Opened, BufferSize reports the active size; after close it reports the last requested size,
    // here the request plus 100.
    EXPECT_EQ(s.BufferSize(), static_cast<int32_t>(k.active)) << "reads the active size while opened";
    s.SetBufferSize(k.requested + 100);
    EXPECT_EQ(s.ActiveBufferSize(), k.active) << "changes only at the next open";
    s.ChainOpen();
    EXPECT_EQ(s.ActiveBufferSize(), k.active) << "open on an opened component keeps it";
    s.ChainClose();
    EXPECT_EQ(s.BufferSize(), k.requested + 100);
  }
}

// Start is ignored while closed, and stop only while not started; pause applies in any state;
// restart clears paused; close leaves the started flag set. Open on an opened stage keeps its
// flags, but opening after a close clears them.
TEST(ChainState, BaseOperationsApplyOnlyWhereTheyMakeSense) {
  using Op = void (TMMDSPComponent::*)();
  const Op open = &TMMDSPComponent::ChainOpen, close = &TMMDSPComponent::ChainClose,
           start = &TMMDSPComponent::ChainStart, pause = &TMMDSPComponent::ChainPause,
           restart = &TMMDSPComponent::ChainRestart, stop = &TMMDSPComponent::ChainStop,
           reset = &TMMDSPComponent::ChainReset, looped = &TMMDSPComponent::ChainLooped;
  struct Case {
    const char* what;
    std::vector<Op> ops;
    bool opened, started, paused;
  };
  const Case cases[] = {
      {"start while closed", {start}, false, false, false},
      {"open, start", {open, start}, true, true, false},
      {"stop while paused clears both", {open, start, pause, stop}, true, false, false},
      {"close leaves started", {open, start, close}, false, true, false},
      {"pause in any state", {pause}, false, false, true},
      {"restart clears paused", {open, start, pause, restart}, true, true, false},
      {"open again keeps the state", {open, start, pause, open}, true, true, true},
      {"stop while not started keeps paused", {pause, stop}, false, false, true},
      {"reset and looped change nothing", {open, start, reset, looped}, true, true, false},
      {"reopen after close clears the flags", {open, start, pause, close, open}, true, false, false},
  };
  for (const Case& k : cases) {
    Stage s("s", nullptr);
    // The operations run in list order on a new stage, so each case starts closed, stopped and not
    // paused.
    for (Op op : k.ops) (s.*op)();
    EXPECT_EQ(s.Opened(), k.opened) << k.what;
    EXPECT_EQ(s.Started(), k.started) << k.what;
    EXPECT_EQ(s.Paused(), k.paused) << k.what;
  }
}
