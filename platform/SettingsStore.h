#pragma once
// One key of the settings store as a program keeps it while it runs: read
// once, in one transaction, at the start; after that every read is answered
// from memory and every change is made in memory at once and queued for the
// store's writer thread (RegWriteQueue). So reads cost nothing, always agree
// with the changes made, and no change waits for the store.
//
// A store that must not be written (another program's file, a damaged one, a
// newer Cuewell's, a read-only one, one that cannot be created) takes no
// writes: the changes live in memory for the run and the file stays exactly
// as it was. State() and Problem() say what is wrong, for the user.
//
// Threads: one thread uses a store (the player's main thread); the queue
// carries the writes to the writer thread.
#include <string>
#include <vector>

#include "platform/RegWriteQueue.h"
#include "platform/Registry.h"

namespace cuewell::platform {

class TSettingsStore {
 public:
  // Reads the key now, from the file RegistryPath() names at this moment.
  TSettingsStore(HKEY root, std::string key, TRegWriteQueue& queue = RegWriteQueue());

  RegStoreState State() const { return m_state; }
  const std::string& File() const { return m_file; }
  // What to tell the user about the store; empty when nothing is wrong.
  std::string Problem() const { return RegStoreProblem(m_state, m_file); }
  // Changes reach the file (now or once it is free).
  bool Saves() const { return RegStoreTakesWrites(m_state); }

  // The value of a name (compared without case), nullptr when there is none.
  const RegValue* Find(const std::string& name) const;
  // One value, its own transaction.
  void Write(const std::string& name, RegValue value);
  // Several values as one transaction: a record that must never be stored
  // half from this program and half from another.
  void WriteRecord(std::vector<RegNamedValue> values);
  // Waits at most timeoutMs for this process's queued writes.
  bool Flush(int timeoutMs) { return m_queue.Flush(timeoutMs); }

 private:
  void Remember(const RegNamedValue& value);

  HKEY m_root;
  std::string m_key;
  TRegWriteQueue& m_queue;
  std::string m_file;
  RegStoreState m_state = RegStoreState::Unreachable;
  std::vector<RegNamedValue> m_values;  // names as first spelled
};

}  // namespace cuewell::platform
