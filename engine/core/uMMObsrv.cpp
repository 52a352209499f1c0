#include "engine/core/uMMObsrv.h"

#include <algorithm>

TMMObserver::~TMMObserver() {
  if (m_observable) m_observable->Detach(this);
}

void TMMObserver::Update(void* data) {
  if (OnNotify) OnNotify(this, data);
}

TMMObservable::~TMMObservable() {
  while (!m_observers.empty()) {
    m_observers.back()->m_observable = nullptr;
    m_observers.pop_back();
  }
}

void TMMObservable::Attach(TMMObserver* observer) {
  if (!observer) return;
  if (observer->m_observable) observer->m_observable->Detach(observer);
  m_observers.push_back(observer);
  observer->m_observable = this;
}

void TMMObservable::Detach(TMMObserver* observer) {
  if (!observer || observer->m_observable != this) return;
  m_observers.erase(std::find(m_observers.begin(), m_observers.end(), observer));
  observer->m_observable = nullptr;
}

void TMMObservable::Notify(void* data) {
  // Updates may attach or detach observers (or destroy them); each observer
  // of the list as it stood is called once, and only while still attached.
  const std::vector<TMMObserver*> snapshot = m_observers;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (std::find(m_observers.begin(), m_observers.end(), *it) != m_observers.end()) (*it)->Update(data);
  }
}
