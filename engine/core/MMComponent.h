#pragma once
// TMMComponent: the base of the engine's non-visual components. It gives a
// component a Name, an Owner that destroys it, and removal notices.
//
// Ownership
//   A component made with an owner is owned by it: the owner deletes the
//   components it owns in its own destructor, last inserted first. A component
//   made without an owner is owned by whoever made it. Deleting an owned
//   component by hand is fine: its destructor takes it out of its owner first,
//   so the owner never deletes it a second time.
//
// Removal notices
//   When a component leaves its owner (deleted, or given up with
//   RemoveComponent) the owner and every other component of that owner get
//   Notification(component, opRemove). Receivers use the notice to drop their
//   references to the component. A chain component leaves its owner at the end
//   of its own destructor body, after it has unlinked itself, so the component
//   named in the notice is still a whole chain component while the notice is
//   delivered. Only removals are announced; insertion sends nothing.
//
// Loading
//   BeginLoading / EndLoading bracket the restoring of a component's settings.
//   While the bracket is open, components hold back work that depends on
//   settings not restored yet; when the outermost EndLoading closes it, Loaded()
//   runs (the chain components announce their format downstream there).
//
// Threads: everything here runs on the main thread.
#include <cstdint>
#include <string>
#include <vector>

enum TOperation { opInsert, opRemove };

class TMMComponent {
 public:
  explicit TMMComponent(TMMComponent* owner = nullptr);
  TMMComponent(const TMMComponent&) = delete;
  TMMComponent& operator=(const TMMComponent&) = delete;
  // Deletes the owned components (last inserted first), then leaves the owner.
  virtual ~TMMComponent();

  const std::string& Name() const { return m_name; }
  void SetName(const std::string& name) { m_name = name; }

  TMMComponent* Owner() const { return m_owner; }
  int32_t ComponentCount() const { return static_cast<int32_t>(m_components.size()); }
  TMMComponent* Components(int32_t index) const { return m_components.at(static_cast<size_t>(index)); }

  // Takes ownership of component, out of its previous owner (which sends the
  // removal notices there). Nothing for none, for this component itself, or
  // for a component this one already owns.
  void InsertComponent(TMMComponent* component);
  // Gives up ownership without deleting; the owner and the remaining owned
  // components get Notification(component, opRemove). Nothing when component
  // is not owned by this one.
  void RemoveComponent(TMMComponent* component);
  // Deletes every owned component, last inserted first.
  void DestroyComponents();

  // A component of the same owner leaves it. Receivers may only drop their
  // references here; they must not delete anything.
  virtual void Notification(TMMComponent* component, TOperation operation);

  // Nestable; Loaded() runs when the outermost bracket closes. An EndLoading
  // without a matching BeginLoading is ignored.
  void BeginLoading();
  void EndLoading();
  bool Loading() const { return m_loadingDepth > 0; }
  bool Destroying() const { return m_destroying; }

 protected:
  // Runs when restoring has finished (outermost EndLoading).
  virtual void Loaded() {}
  // Derived destructors mark the component at their start, so that work held
  // back while destroying is held back from the first step on.
  void MarkDestroying() { m_destroying = true; }
  // Leaves the owner now, sending the removal notices while the derived part
  // is still alive. Nothing when there is no owner.
  void LeaveOwner();

 private:
  std::string m_name;
  TMMComponent* m_owner = nullptr;
  std::vector<TMMComponent*> m_components;
  int32_t m_loadingDepth = 0;
  bool m_destroying = false;
};
