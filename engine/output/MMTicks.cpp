#include "engine/output/MMTicks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "platform/Timer.h"

namespace cp = cuewell::platform;

struct TMMTickClientRec {
  int32_t interval;
  int32_t elapsed = 0;
  int32_t suspended = 0;
  bool removed = false;
  TMMTickProc proc;
  TMMTickBusy busy;
  // The client has nothing to do until woken (only with a busy predicate).
  std::atomic<bool> resting{false};
};

namespace {

class TickService {
 public:
  static TickService& Instance() {
    // Lives as long as the process: clients may be removed from static
    // destructors of other units.
    static TickService* service = new TickService;
    return *service;
  }

  TMMTickClient Add(int32_t interval, TMMTickProc proc, TMMTickBusy busy) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_timerId == 0) {
      m_timerId = cp::TimeSetEvent(kTickServiceInterval, 0, [this](uint32_t) { Tick(); }, cp::TIME_PERIODIC);
      if (m_timerId == 0) throw EOutOfResources(EngineMessage(msgNotEnoughTimers));
      m_paused = false;
    }
    auto* client = new TMMTickClientRec;
    client->interval = std::max(interval, kTickServiceInterval);
    client->proc = std::move(proc);
    client->busy = std::move(busy);
    client->resting = client->busy && !client->busy();
    m_clients.push_back(client);
    UpdatePause();
    return client;
  }

  // Any thread; allocates nothing (a meter wakes its client while it draws).
  void Wake(TMMTickClient client) {
    if (!client->resting.load()) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!client->resting.load() || client->removed) return;
    client->resting = false;
    client->elapsed = 0;
    UpdatePause();
  }

  bool Running() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_timerId != 0 && !m_paused;
  }

  void Remove(TMMTickClient client) {
    uint32_t killId = 0;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      client->removed = true;
      if (std::this_thread::get_id() == m_timerThread && m_inTick) return;  // the tick cleans up
      m_done.wait(lock, [&] { return m_running != client; });
      // Not inside a tick: take the record out now.
      auto it = std::find(m_clients.begin(), m_clients.end(), client);
      if (it != m_clients.end() && !m_inTick) {
        m_clients.erase(it);
        delete client;
      }
      if (!m_inTick) {
        if (m_clients.empty()) {
          killId = m_timerId;
          m_timerId = 0;
        } else {
          UpdatePause();
        }
      }
    }
    if (killId) cp::TimeKillEvent(killId);
  }

  void Suspend(TMMTickClient client, int delta) {
    std::lock_guard<std::mutex> guard(m_mutex);
    client->suspended = std::max(client->suspended + delta, 0);
    UpdatePause();
  }

  int32_t Interval(TMMTickClient client) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return client->interval;
  }

  // Remove marks the record and waits, both under m_mutex: seeing the mark
  // here means the remover holds the lock no longer, so it waits.
  bool RemovalPending(TMMTickClient client) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return client->removed;
  }

 private:
  // Lock held: clients that need ticks.
  size_t Active() const {
    return static_cast<size_t>(std::count_if(m_clients.begin(), m_clients.end(), [](TMMTickClient c) {
      return !c->removed && c->suspended == 0 && !c->resting.load();
    }));
  }

  // Lock held: the timer fires while a client is awake and is paused (its
  // thread waits without a timeout) while none is. Allocates nothing.
  void UpdatePause() {
    const bool pause = Active() == 0;
    if (m_timerId == 0 || pause == m_paused) return;
    m_paused = pause;
    cp::TimePauseEvent(m_timerId, pause);
  }

  // Timer thread.
  void Tick() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_timerThread = std::this_thread::get_id();
    m_inTick = true;
    // Clients added during a tick are appended; indices stay valid because
    // records are only taken out below, with m_inTick cleared.
    for (size_t i = 0; i < m_clients.size(); ++i) {
      TMMTickClient c = m_clients[i];
      if (c->removed || c->suspended > 0 || c->resting.load()) continue;
      c->elapsed += kTickServiceInterval;
      if (c->elapsed < c->interval) continue;
      c->elapsed -= c->interval;
      m_running = c;
      lock.unlock();
      try {
        if (c->proc) c->proc();
      } catch (...) {
        // A tick's error must not end the service for the other clients.
      }
      lock.lock();
      m_running = nullptr;
      m_done.notify_all();
      if (c->busy && !c->removed && !c->busy()) {
        // Rests; a wake that came while the predicate was false is seen by
        // the second look (both sides store before they load).
        c->resting.store(true);
        if (c->busy()) c->resting.store(false);
      }
    }
    m_inTick = false;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
      if ((*it)->removed) {
        delete *it;
        it = m_clients.erase(it);
      } else {
        ++it;
      }
    }
    m_done.notify_all();
    UpdatePause();
    if (m_clients.empty() && m_timerId != 0) {
      // Killing the timer from inside its own callback is allowed.
      uint32_t id = m_timerId;
      m_timerId = 0;
      lock.unlock();
      cp::TimeKillEvent(id);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_done;
  std::vector<TMMTickClient> m_clients;
  TMMTickClient m_running = nullptr;
  bool m_inTick = false;
  std::thread::id m_timerThread;
  uint32_t m_timerId = 0;
  bool m_paused = false;  // the timer waits for a client to wake
};

}  // namespace

TMMTickClient AddTickClient(int32_t intervalMs, TMMTickProc proc, TMMTickBusy busy) {
  return TickService::Instance().Add(intervalMs, std::move(proc), std::move(busy));
}

void WakeTickClient(TMMTickClient client) {
  if (client) TickService::Instance().Wake(client);
}

bool TickServiceRunning() { return TickService::Instance().Running(); }

void RemoveTickClient(TMMTickClient& client) {
  if (!client) return;
  TMMTickClient c = client;
  client = nullptr;
  TickService::Instance().Remove(c);
}

void SuspendTickClient(TMMTickClient client) {
  if (client) TickService::Instance().Suspend(client, +1);
}

void ResumeTickClient(TMMTickClient client) {
  if (client) TickService::Instance().Suspend(client, -1);
}

int32_t TickClientInterval(TMMTickClient client) {
  return client ? TickService::Instance().Interval(client) : 0;
}

bool TickClientRemovalPending(TMMTickClient client) {
  return client ? TickService::Instance().RemovalPending(client) : false;
}
