/*
 * Checks the observer links: an observable notifies its attached observers in reverse attach
 * order, an observer belongs to at most one observable at a time, and destroying either side or
 * detaching during a round unlinks cleanly. Named appends its name and the notify data to one
 * shared log, so each test compares a single string.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/uMMObsrv.h"

namespace {

struct Named : TMMObserver {
  Named(std::string n, std::string& log) : name(std::move(n)) {
    OnNotify = [this, &log](TMMObserver* sender, void* data) {
      EXPECT_EQ(sender, this);
      // The data pointer given to Notify is read as a std::string, so every Notify in these tests
      // passes one.
      log += name + *static_cast<std::string*>(data);
    };
  }
  std::string name;
};

TEST(Observers, NotifyRunsLastAttachedFirst) {
  std::string log, data = ".";
  TMMObservable subject;
  Named a("a", log), b("b", log), c("c", log);
  subject.Attach(&a);
  subject.Attach(&b);
  subject.Attach(&c);
  // A null observer is expected to be ignored, since the log below holds only three entries.
  subject.Attach(nullptr);
  subject.Notify(&data);
  EXPECT_EQ(log, "c.b.a.");

  // Attaching again moves the observer to the end; Detach only when attached here.
  log.clear();
  subject.Attach(&a);
  TMMObservable other;
  // Detaching from an observable that b is not attached to must leave b linked to subject.
  other.Detach(&b);
  EXPECT_EQ(b.Observable(), &subject);
  subject.Notify(&data);
  EXPECT_EQ(log, "a.c.b.");
  EXPECT_EQ(subject.Count(), 3);

  // An observer belongs to one observable at a time.
  other.Attach(&b);
  EXPECT_EQ(b.Observable(), &other);
  EXPECT_EQ(subject.Count(), 2);
}

TEST(Observers, DestroyingEitherSideUnlinks) {
  std::string log, data = "!";
  auto subject = std::make_unique<TMMObservable>();
  Named keep("k", log);
  {
    Named gone("g", log);
    subject->Attach(&keep);
    subject->Attach(&gone);
  }
  EXPECT_EQ(subject->Count(), 1);
  subject->Notify(&data);
  EXPECT_EQ(log, "k!");
  subject.reset();
  EXPECT_EQ(keep.Observable(), nullptr);
}

TEST(Observers, UpdateMayDetachOrDestroyOthers) {
  std::string log, data = "";
  TMMObservable subject;
  Named a("a", log);
  auto b = std::make_unique<Named>("b", log);
  Named c("c", log);
  subject.Attach(&a);
  subject.Attach(b.get());
  subject.Attach(&c);
  c.OnNotify = [&](TMMObserver*, void*) {
    log += "c";
    // The round runs c, b, a, so b is destroyed before its turn and must be skipped; with c
    // detached as well, the log ends "ca" and only a stays attached.
    b.reset();                // destroyed while the round runs
    subject.Detach(&c);       // and itself
  };
  subject.Notify(&data);
  EXPECT_EQ(log, "ca");
  EXPECT_EQ(subject.Count(), 1);
}

}  // namespace
