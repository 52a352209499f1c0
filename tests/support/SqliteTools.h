#pragma once
// Another program's hands on a settings database: a statement run on its own
// connection, and a write lock held for as long as a test needs it.
#include <sqlite3.h>

#include <string>

namespace testsupport {

// Runs sql on a connection of its own; true when every statement succeeded.
inline bool ExecOn(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  const bool ok =
      sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Holds the database locked (by default as a writer in another program
// would) until Release or the end of its life.
class SqliteLock {
 public:
  explicit SqliteLock(const std::string& path, const char* how = "BEGIN IMMEDIATE") {
    sqlite3_open(path.c_str(), &m_db);
    m_held = sqlite3_exec(m_db, how, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~SqliteLock() { Release(); }
  SqliteLock(const SqliteLock&) = delete;
  SqliteLock& operator=(const SqliteLock&) = delete;
  bool Held() const { return m_held; }
  void Release() {
    if (m_db) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
    m_db = nullptr;
  }

 private:
  sqlite3* m_db = nullptr;
  bool m_held = false;
};

}  // namespace testsupport
