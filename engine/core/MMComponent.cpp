#include "engine/core/MMComponent.h"

#include <algorithm>

TMMComponent::TMMComponent(TMMComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TMMComponent::~TMMComponent() {
  m_destroying = true;
  DestroyComponents();
  LeaveOwner();
}

void TMMComponent::InsertComponent(TMMComponent* component) {
  if (!component || component == this || component->m_owner == this) return;
  if (component->m_owner) component->m_owner->RemoveComponent(component);
  m_components.push_back(component);
  component->m_owner = this;
}

void TMMComponent::RemoveComponent(TMMComponent* component) {
  auto it = std::find(m_components.begin(), m_components.end(), component);
  if (it == m_components.end()) return;
  m_components.erase(it);
  component->m_owner = nullptr;

  Notification(component, opRemove);
  // A receiver may give up further components while it handles the notice,
  // so walk a snapshot and skip those that left meanwhile.
  const std::vector<TMMComponent*> others = m_components;
  for (TMMComponent* other : others) {
    if (std::find(m_components.begin(), m_components.end(), other) != m_components.end())
      other->Notification(component, opRemove);
  }
}

void TMMComponent::DestroyComponents() {
  // Each destructor takes its component out of the list (LeaveOwner), so
  // the loop always makes progress.
  while (!m_components.empty()) delete m_components.back();
}

void TMMComponent::Notification(TMMComponent*, TOperation) {}

void TMMComponent::BeginLoading() { ++m_loadingDepth; }

void TMMComponent::EndLoading() {
  if (m_loadingDepth == 0) return;
  if (--m_loadingDepth == 0) Loaded();
}

void TMMComponent::LeaveOwner() {
  if (m_owner) m_owner->RemoveComponent(this);
}
