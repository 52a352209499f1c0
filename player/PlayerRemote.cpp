#include "player/PlayerRemote.h"

#include <exception>

namespace cuewell::player {

TPlayerRemote::TPlayerRemote(TPlayer& player, Refusal refused) : m_player(player), m_refused(std::move(refused)) {}

void TPlayerRemote::Run(const std::function<void()>& command) {
  if (!m_refused) {
    // As a control's handler: what the core reports goes to the window, and
    // an error ends the command on the queue's exception hook (the error
    // box), as it ends a click.
    command();
    return;
  }
  std::string text;
  try {
    text = m_player.CollectMessages(command);
  } catch (const std::exception& e) {
    text = e.what();
  }
  if (!text.empty()) m_refused(text);
}

void TPlayerRemote::RemotePlay(int slot) {
  if (slot < 1 || slot > kSlots) return;
  Run([this, slot] { m_player.Play(slot); });
}

void TPlayerRemote::RemoteStop() {
  Run([this] { m_player.StopOnAir(); });
}

void TPlayerRemote::RemoteBank(int bank) {
  // Only another bank is a bank change (a click on the item shown does
  // nothing either): the cart on air plays on.
  if (bank < 1 || bank > kBanks || bank - 1 == m_player.Bank()) return;
  Run([this, bank] { m_player.SetBank(bank - 1); });
}

std::string TPlayerRemote::RemoteLoad(int slot, const std::string& path) {
  if (slot < 1 || slot > kSlots) return "There is no slot " + std::to_string(slot) + ".";
  try {
    return m_player.CollectMessages([&] { m_player.Load(slot, path); });
  } catch (const std::exception& e) {
    return e.what();
  }
}

cuewell::remote::RemoteTarget::Status TPlayerRemote::RemoteStatus() {
  Status s;
  s.bank = m_player.Bank() + 1;
  if (!m_player.OnAir() || m_player.PlayingSlot() < 1) return s;
  s.playingSlot = m_player.PlayingSlot();
  s.remainingMs = m_player.RemainingMs();
  return s;
}

// ---------------------------------------------------------------------------

void TRemotePoster::Post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(call));
    wake = !m_posted;
    m_posted = true;
  }
  if (wake) cuewell::platform::PostMessage(this, 1);
}

void TRemotePoster::HandleMessage(uint32_t, uintptr_t, intptr_t) {
  std::deque<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    calls.swap(m_calls);
    m_posted = false;
  }
  // An error of one call (a command run as a control's handler) goes to
  // the queue's exception hook; the calls after it still run.
  for (auto& call : calls) {
    try {
      call();
    } catch (...) {
      cuewell::platform::HandleException(std::current_exception());
    }
  }
}

}  // namespace cuewell::player
