#pragma once
// Observer lists: an observable tells its attached observers about changes.
// Links never own; destroying either side unlinks it. Not thread-safe: an
// observable and its observers live on one thread (the main thread).
#include <functional>
#include <vector>

class TMMObservable;

class TMMObserver {
 public:
  TMMObserver() = default;
  TMMObserver(const TMMObserver&) = delete;
  TMMObserver& operator=(const TMMObserver&) = delete;
  // Detaches from its observable.
  virtual ~TMMObserver();

  // Called by the observable's Notify; calls OnNotify when set.
  virtual void Update(void* data);

  TMMObservable* Observable() const { return m_observable; }

  std::function<void(TMMObserver* sender, void* data)> OnNotify;

 private:
  friend class TMMObservable;
  TMMObservable* m_observable = nullptr;
};

class TMMObservable {
 public:
  TMMObservable() = default;
  TMMObservable(const TMMObservable&) = delete;
  TMMObservable& operator=(const TMMObservable&) = delete;
  // Detaches every observer, the last attached first.
  virtual ~TMMObservable();

  // Ignored for nullptr. Detaches the observer from its current observable
  // (this one included), then appends it.
  void Attach(TMMObserver* observer);
  // Only when the observer is attached to this observable.
  void Detach(TMMObserver* observer);
  // Calls Update(data) on every attached observer, the last attached first.
  // Observers detached by an earlier Update in the same round are skipped.
  void Notify(void* data);

  int Count() const { return static_cast<int>(m_observers.size()); }

 private:
  std::vector<TMMObserver*> m_observers;
};
