/*
 * Reads the key's values once into m_values at construction and keeps the read state. Find and
 * Remember work only on that vector, matching names case-folded. WriteRecord updates memory first,
 * then queues the record only when the state takes writes, so Find sees every change even when
 * nothing is saved.
 */
#include "platform/SettingsStore.h"

namespace cuewell::platform {

TSettingsStore::TSettingsStore(HKEY root, std::string key, TRegWriteQueue& queue)
    : m_root(root), m_key(std::move(key)), m_queue(queue), m_file(RegistryPath()) {
  m_state = RegReadKey(m_root, m_key, m_values);
}

const RegValue* TSettingsStore::Find(const std::string& name) const {
  const std::string folded = RegFoldCase(name);
  for (const RegNamedValue& v : m_values)
    if (RegFoldCase(v.Name) == folded) return &v.Value;
  return nullptr;
}

void TSettingsStore::Remember(const RegNamedValue& value) {
  const std::string folded = RegFoldCase(value.Name);
  for (RegNamedValue& v : m_values) {
    if (RegFoldCase(v.Name) != folded) continue;
    // An existing name keeps its first spelling; only the value changes.
    v.Value = value.Value;
    return;
  }
  m_values.push_back(value);
}

void TSettingsStore::Write(const std::string& name, RegValue value) {
  WriteRecord({RegNamedValue{name, std::move(value)}});
}

void TSettingsStore::WriteRecord(std::vector<RegNamedValue> values) {
  for (const RegNamedValue& v : values) Remember(v);
  if (Saves()) m_queue.Write(m_file, m_root, m_key, std::move(values));
}

}  // namespace cuewell::platform
