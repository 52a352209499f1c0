#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/LazyLib.h"

namespace cuewell::platform {

namespace {

// How long one operation waits for another process's transaction to end.
// Writes wait longer, since a lost setting is worse than a short stall; a
// database held locked elsewhere costs a read about a second and a write a
// few seconds, never a hang.
constexpr int kReadBusyTimeoutMs = 1000;
constexpr int kWriteBusyTimeoutMs = 2500;

// ---------------------------------------------------------------------------
// Case folding

uint32_t FoldCodePoint(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;       // Latin-1
  if (c >= 0x100 && c <= 0x137) return c | 1;                    // Latin Extended-A, pairs
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;     // Greek
  if (c >= 0x400 && c <= 0x40F) return c + 80;                   // Cyrillic
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------------------
// Database access

// libsqlite3, opened at the first use of the store (LazyLib.h): a program
// that keeps no settings (cuewell-play on a plain run) never loads it. Any
// thread once bound.
struct SqliteApi {
  decltype(&sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&sqlite3_changes) changes = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_column_blob) column_blob = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_errcode) errcode = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_extended_result_codes) extended_result_codes = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  std::string error;  // empty when every function is there
  void Bind(LazyLib& lib) {
    lib.Bind(bind_blob, "sqlite3_bind_blob");
    lib.Bind(bind_int64, "sqlite3_bind_int64");
    lib.Bind(bind_text, "sqlite3_bind_text");
    lib.Bind(busy_timeout, "sqlite3_busy_timeout");
    lib.Bind(changes, "sqlite3_changes");
    lib.Bind(close, "sqlite3_close");
    lib.Bind(column_blob, "sqlite3_column_blob");
    lib.Bind(column_bytes, "sqlite3_column_bytes");
    lib.Bind(column_int64, "sqlite3_column_int64");
    lib.Bind(column_text, "sqlite3_column_text");
    lib.Bind(errcode, "sqlite3_errcode");
    lib.Bind(exec, "sqlite3_exec");
    lib.Bind(extended_result_codes, "sqlite3_extended_result_codes");
    lib.Bind(finalize, "sqlite3_finalize");
    lib.Bind(open_v2, "sqlite3_open_v2");
    lib.Bind(prepare_v2, "sqlite3_prepare_v2");
    lib.Bind(reset, "sqlite3_reset");
    lib.Bind(step, "sqlite3_step");
  }
};

const SqliteApi& Sql() { return LazyApi<SqliteApi>("libsqlite3.so.0"); }

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " root INTEGER NOT NULL, lpath TEXT NOT NULL, lparent TEXT NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY(root, lpath)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(root, lparent);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " root INTEGER NOT NULL, lkey TEXT NOT NULL, lname TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(root, lkey, lname)) WITHOUT ROWID;";

// Creates the folders above the database file (mkdir -p). Failures show up
// when the database is opened.
void MakeParentDirs(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string dir = file.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (db && Sql().prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
  }
  ~Statement() {
    if (m_stmt) Sql().finalize(m_stmt);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  sqlite3_stmt* get() const { return m_stmt; }
  Statement& Int(int index, int64_t value) {
    if (m_stmt) Sql().bind_int64(m_stmt, index, value);
    return *this;
  }
  Statement& Text(int index, const std::string& value) {
    if (m_stmt) Sql().bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int index, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    if (m_stmt) Sql().bind_blob(m_stmt, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return m_stmt ? Sql().step(m_stmt) : SQLITE_ERROR; }
  // Runs a statement that returns no rows.
  bool Run() { return Step() == SQLITE_DONE; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Cuewell's mark in the database header, and the version of its tables.
// Only a new (missing or empty) file or a database carrying this mark is ever
// written; any other file is someone else's and stays byte-identical.
constexpr int32_t kApplicationId = 0x4375576C;  // "CuWl"
constexpr int32_t kSchemaVersion = 1;

enum class FileKind { Missing, Empty, Ours, Newer, Foreign, NotDatabase, Unreadable };

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Classifies the file from its 100-byte header, read with a plain read-only
// open: SQLite never sees a file that is not ours, so it cannot create a
// journal beside it or roll back another program's hot journal into it.
FileKind InspectFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? FileKind::Missing : FileKind::Unreadable;
  unsigned char header[100];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == 0) return FileKind::Empty;
  if (got < sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0) return FileKind::NotDatabase;
  if (static_cast<int32_t>(BigEndian32(header + 68)) != kApplicationId) return FileKind::Foreign;
  if (static_cast<int32_t>(BigEndian32(header + 60)) > kSchemaVersion) return FileKind::Newer;
  return FileKind::Ours;
}

// The user may change the file: the file itself and its folder (for the
// journal or the write-ahead log beside it) are writable.
bool Writable(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return access(path.c_str(), W_OK) == 0 && access(dir.c_str(), W_OK) == 0;
}

// A file name as an SQLite URI path.
std::string UriPath(const std::string& path) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class Connection {
 public:
  // forWrite: a missing file (and its folders) is created. Reads never create
  // anything, and nothing is opened that is not ours.
  Connection(bool forWrite, const std::string& path = RegistryPath()) {
    if (path.empty()) return;
    const FileKind kind = InspectFile(path);
    m_kind = kind;
    if (forWrite) {
      if (kind != FileKind::Missing && kind != FileKind::Empty && kind != FileKind::Ours) return;
      if (kind == FileKind::Missing) MakeParentDirs(path);
      if (kind != FileKind::Missing && !Writable(path)) return;  // fails quietly
      Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kWriteBusyTimeoutMs);
      return;
    }
    if (kind != FileKind::Ours && kind != FileKind::Newer) return;
    if (Writable(path)) {
      Open(path, SQLITE_OPEN_READWRITE, kReadBusyTimeoutMs);
      return;
    }
    // Read-only (a locked-down machine): write-ahead logging needs a shared
    // memory file that cannot be made here. A log left behind by a writer is
    // read through SQLite's read-only mode; without one the main file holds
    // everything, and it is read as immutable, without any side file.
    struct stat st {};
    const std::string wal = path + "-wal";
    if (stat(wal.c_str(), &st) == 0 && st.st_size > 0 &&
        Open(UriPath(path) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kReadBusyTimeoutMs) &&
        Sql().exec(m_db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
      return;
    Close();
    Open(UriPath(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kReadBusyTimeoutMs);
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return m_db; }
  FileKind Kind() const { return m_kind; }
  bool Exec(const char* sql) { return m_db && Sql().exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  int LastError() const { return m_db ? Sql().errcode(m_db) & 0xFF : SQLITE_CANTOPEN; }
  int64_t PragmaValue(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t value = -1;
    if (m_db && Sql().prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK && Sql().step(stmt) == SQLITE_ROW)
      value = Sql().column_int64(stmt, 0);
    if (stmt) Sql().finalize(stmt);
    return value;
  }

 private:
  bool Open(const std::string& name, int flags, int busyMs) {
    // Without the library the store cannot be opened, as a store that is not there.
    if (!Sql().error.empty()) return false;
    if (Sql().open_v2(name.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Close();
      return false;
    }
    Sql().busy_timeout(m_db, busyMs);
    Sql().extended_result_codes(m_db, 1);
    return true;
  }
  void Close() {
    if (m_db) Sql().close(m_db);
    m_db = nullptr;
  }

  sqlite3* m_db = nullptr;
  FileKind m_kind = FileKind::Unreadable;
};

bool IsBusy(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

// Inside a write transaction: a database without mark, version or tables has
// just been created (the connection only opens missing, empty or marked
// files) and gets the mark and the tables; any other database must carry the
// mark. The check runs under the write lock, so it holds for the whole
// transaction, also against a writer that created the file first.
bool PrepareForWriting(Connection& conn, bool& created) {
  created = false;
  const int64_t id = conn.PragmaValue("PRAGMA application_id");
  const int64_t version = conn.PragmaValue("PRAGMA user_version");
  if (id == 0 && version == 0 && conn.PragmaValue("SELECT count(*) FROM sqlite_master") == 0) {
    created = true;
    const std::string mark = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                             "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    return conn.Exec(mark.c_str()) && conn.Exec(kSchema);
  }
  return id == kApplicationId && version <= kSchemaVersion && conn.Exec(kSchema);
}

// Runs body inside one write transaction on a fresh connection. The write
// lock is taken up front (BEGIN IMMEDIATE) so two writers queue on the busy
// timeout instead of failing each other. A transaction that still collides
// is retried while the time budget lasts. Every failure rolls back, leaving
// the stored values as they were.
template <typename Body>
RegWriteResult WriteTransactionAt(const std::string& path, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3; ++attempt) {
    Connection conn(true, path);
    if (!conn.db()) return RegWriteResult::Refused;
    bool created = false;
    if (conn.Exec("BEGIN IMMEDIATE")) {
      if (PrepareForWriting(conn, created) && body(conn.db()) && conn.Exec("COMMIT")) {
        // Write-ahead logging lets readers go on while another process
        // writes. The mode is stored in the file; it is switched on once the
        // first commit has put the mark into the main file, so the header
        // always carries the mark.
        if (created) conn.Exec("PRAGMA journal_mode=WAL");
        return RegWriteResult::Written;
      }
      conn.Exec("ROLLBACK");
    }
    if (!IsBusy(conn.LastError())) return RegWriteResult::Refused;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWriteBusyTimeoutMs))
      return RegWriteResult::Busy;
  }
  return RegWriteResult::Busy;
}

template <typename Body>
bool WriteTransaction(Body body) {
  return WriteTransactionAt(RegistryPath(), body) == RegWriteResult::Written;
}

bool UpsertValue(sqlite3* db, HKEY root, const std::string& lpath, const std::string& name, uint32_t type,
                 const void* data, size_t size) {
  // An existing value keeps the spelling of its name.
  Statement upsert(db,
                   "INSERT INTO reg_values(root, lkey, lname, name, type, data)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
                   " ON CONFLICT(root, lkey, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
  upsert.Int(1, root).Text(2, lpath).Text(3, RegFoldCase(name)).Text(4, name).Int(5, type).Blob(6, data, size);
  return upsert.Run();
}

// The nearest folder on the way to path that exists is one the user may
// create folders and files in.
bool FolderCreatable(const std::string& path) {
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) dir = ".";
    else dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
    if (errno != ENOENT || dir == "/" || dir == ".") return false;
  }
}

bool InsertKeyWithParents(sqlite3* db, HKEY root, const std::string& path) {
  if (path.empty()) return true;
  Statement insert(db,
                   "INSERT INTO reg_keys(root, lpath, lparent, name) VALUES(?1, ?2, ?3, ?4)"
                   " ON CONFLICT(root, lpath) DO NOTHING");
  if (!insert.ok()) return false;
  size_t pos = 0;
  while (true) {
    const size_t sep = path.find('\\', pos);
    const std::string prefix = path.substr(0, sep);
    const std::string parent = pos == 0 ? std::string() : path.substr(0, pos - 1);
    const std::string name = path.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    Sql().reset(insert.get());
    insert.Int(1, root).Text(2, RegFoldCase(prefix)).Text(3, RegFoldCase(parent)).Text(4, name);
    if (!insert.Run()) return false;
    if (sep == std::string::npos) return true;
    pos = sep + 1;
  }
}

bool KeyRowExists(sqlite3* db, HKEY root, const std::string& lpath) {
  if (lpath.empty()) return true;
  Statement query(db, "SELECT 1 FROM reg_keys WHERE root = ?1 AND lpath = ?2");
  query.Int(1, root).Text(2, lpath);
  return query.Step() == SQLITE_ROW;
}

std::vector<std::string> Enumerate(HKEY root, const std::string& key, const char* sql) {
  std::vector<std::string> names;
  if (!IsPredefinedRoot(root)) return names;
  Connection conn(false);
  const std::string lpath = RegFoldCase(RegNormalizePath(key));
  if (!conn.db() || !KeyRowExists(conn.db(), root, lpath)) return names;
  Statement query(conn.db(), sql);
  query.Int(1, root).Text(2, lpath);
  while (query.Step() == SQLITE_ROW) {
    const unsigned char* text = Sql().column_text(query.get(), 0);
    const int size = Sql().column_bytes(query.get(), 0);
    names.emplace_back(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(size));
  }
  return names;
}

}  // namespace

std::string RegistryPath() {
  if (const char* explicitPath = std::getenv("CUEWELL_REGISTRY"); explicitPath && *explicitPath)
    return explicitPath;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::string(xdg) + "/cuewell/registry.sqlite";
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    // Started without HOME (a service, a cron job): the account's home folder.
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.config/cuewell/registry.sqlite";
}

std::string RegNormalizePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string RegFoldCase(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    // Two- and three-byte sequences cover every letter folded here; anything
    // else (and malformed bytes) passes through unchanged.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      const uint32_t c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      AppendUtf8(out, FoldCodePoint(c));
      i += 2;
    } else if (b < 0x80) {
      out += static_cast<char>(FoldCodePoint(b));
      ++i;
    } else {
      out += static_cast<char>(b);
      ++i;
    }
  }
  return out;
}

bool RegKeyExists(HKEY root, const std::string& key) {
  if (!IsPredefinedRoot(root)) return false;
  const std::string lpath = RegFoldCase(RegNormalizePath(key));
  if (lpath.empty()) return true;
  Connection conn(false);
  return conn.db() && KeyRowExists(conn.db(), root, lpath);
}

bool RegCreateKey(HKEY root, const std::string& key) {
  if (!IsPredefinedRoot(root)) return false;
  const std::string path = RegNormalizePath(key);
  return WriteTransaction([&](sqlite3* db) { return InsertKeyWithParents(db, root, path); });
}

bool RegReadValue(HKEY root, const std::string& key, const std::string& name, RegValue& out) {
  if (!IsPredefinedRoot(root)) return false;
  Connection conn(false);
  if (!conn.db()) return false;
  const std::string lpath = RegFoldCase(RegNormalizePath(key));
  Statement query(conn.db(), "SELECT type, data FROM reg_values WHERE root = ?1 AND lkey = ?2 AND lname = ?3");
  query.Int(1, root).Text(2, lpath).Text(3, RegFoldCase(name));
  if (query.Step() != SQLITE_ROW) return false;
  out.Type = static_cast<uint32_t>(Sql().column_int64(query.get(), 0));
  const void* data = Sql().column_blob(query.get(), 1);
  const int size = Sql().column_bytes(query.get(), 1);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.Data.assign(bytes, bytes + (data ? size : 0));
  return true;
}

bool RegWriteValue(HKEY root, const std::string& key, const std::string& name, uint32_t type,
                   const void* data, size_t size) {
  if (!IsPredefinedRoot(root) || (size > 0 && !data) || size > 0x7FFFFFFF) return false;
  const std::string path = RegNormalizePath(key);
  const std::string lpath = RegFoldCase(path);
  return WriteTransaction([&](sqlite3* db) {
    return InsertKeyWithParents(db, root, path) && UpsertValue(db, root, lpath, name, type, data, size);
  });
}

RegWriteResult RegWriteValues(const std::string& file, HKEY root, const std::string& key,
                              const std::vector<RegNamedValue>& values) {
  if (!IsPredefinedRoot(root)) return RegWriteResult::Refused;
  for (const RegNamedValue& v : values)
    if (v.Value.Data.size() > 0x7FFFFFFF) return RegWriteResult::Refused;
  const std::string path = RegNormalizePath(key);
  const std::string lpath = RegFoldCase(path);
  return WriteTransactionAt(file, [&](sqlite3* db) {
    if (!InsertKeyWithParents(db, root, path)) return false;
    for (const RegNamedValue& v : values) {
      if (!UpsertValue(db, root, lpath, v.Name, v.Value.Type, v.Value.Data.data(), v.Value.Data.size())) return false;
    }
    return true;
  });
}

RegStoreState RegReadKey(HKEY root, const std::string& key, std::vector<RegNamedValue>& out) {
  out.clear();
  const std::string file = RegistryPath();
  if (file.empty() || !IsPredefinedRoot(root)) return RegStoreState::Unreachable;
  const FileKind kind = InspectFile(file);
  switch (kind) {
    case FileKind::Missing: return FolderCreatable(file) ? RegStoreState::Usable : RegStoreState::Unreachable;
    case FileKind::Empty: return Writable(file) ? RegStoreState::Usable : RegStoreState::ReadOnly;
    case FileKind::Foreign: return RegStoreState::Foreign;
    case FileKind::NotDatabase: return RegStoreState::NotDatabase;
    case FileKind::Unreadable: return RegStoreState::Unreadable;
    case FileKind::Ours:
    case FileKind::Newer: break;
  }
  Connection conn(false, file);
  if (!conn.db()) return RegStoreState::Unreadable;
  if (!conn.Exec("BEGIN")) return IsBusy(conn.LastError()) ? RegStoreState::Busy : RegStoreState::Damaged;
  // Damage anywhere in the file shows here, not only in the pages this key
  // happens to live on.
  {
    Statement check(conn.db(), "PRAGMA quick_check(1)");
    const int rc = check.Step();
    if (rc != SQLITE_ROW) return IsBusy(conn.LastError()) ? RegStoreState::Busy : RegStoreState::Damaged;
    const unsigned char* verdict = Sql().column_text(check.get(), 0);
    if (!verdict || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) return RegStoreState::Damaged;
  }
  // A database whose tables were never made holds no values yet.
  if (conn.PragmaValue("SELECT count(*) FROM sqlite_master WHERE name = 'reg_values'") == 1) {
    Statement query(conn.db(), "SELECT name, type, data FROM reg_values WHERE root = ?1 AND lkey = ?2 ORDER BY lname");
    query.Int(1, root).Text(2, RegFoldCase(RegNormalizePath(key)));
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
      RegNamedValue v;
      const unsigned char* name = Sql().column_text(query.get(), 0);
      v.Name.assign(name ? reinterpret_cast<const char*>(name) : "",
                    static_cast<size_t>(Sql().column_bytes(query.get(), 0)));
      v.Value.Type = static_cast<uint32_t>(Sql().column_int64(query.get(), 1));
      const auto* data = static_cast<const uint8_t*>(Sql().column_blob(query.get(), 2));
      v.Value.Data.assign(data, data + (data ? Sql().column_bytes(query.get(), 2) : 0));
      out.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) {
      out.clear();
      return IsBusy(conn.LastError()) ? RegStoreState::Busy : RegStoreState::Damaged;
    }
  }
  conn.Exec("COMMIT");
  if (kind == FileKind::Newer) return RegStoreState::Newer;
  return Writable(file) ? RegStoreState::Usable : RegStoreState::ReadOnly;
}

bool RegStoreTakesWrites(RegStoreState state) {
  return state == RegStoreState::Usable || state == RegStoreState::Busy;
}

std::string RegStoreProblem(RegStoreState state, const std::string& file) {
  const std::string name = "The settings file " + file;
  switch (state) {
    case RegStoreState::Usable:
    case RegStoreState::ReadOnly:
      return {};
    case RegStoreState::Newer:
      return name + " was written by a newer Cuewell. Its settings are used, but changes are not saved.";
    case RegStoreState::Busy:
      return name + " is locked by another program. Cuewell starts with its defaults; the changes you make are"
                    " saved once the file is free.";
    case RegStoreState::Foreign:
      return name + " belongs to another program. Cuewell leaves it untouched and starts with its defaults;"
                    " changes are not saved.";
    case RegStoreState::NotDatabase:
      return name + " is not a settings database. Cuewell leaves it untouched and starts with its defaults;"
                    " changes are not saved.";
    case RegStoreState::Damaged:
      return name + " is damaged. Cuewell leaves it untouched and starts with its defaults; changes are not saved.";
    case RegStoreState::Unreadable:
      return name + " cannot be read. Cuewell starts with its defaults; changes are not saved.";
    case RegStoreState::Unreachable:
      return (file.empty() ? std::string("No settings file can be found (no home folder)")
                           : "The settings file " + file + " cannot be created") +
             ". Cuewell starts with its defaults; changes are not saved.";
  }
  return {};
}

bool RegDeleteValue(HKEY root, const std::string& key, const std::string& name) {
  if (!IsPredefinedRoot(root)) return false;
  const std::string lpath = RegFoldCase(RegNormalizePath(key));
  const std::string lname = RegFoldCase(name);
  bool found = false;
  const bool ok = WriteTransaction([&](sqlite3* db) {
    Statement del(db, "DELETE FROM reg_values WHERE root = ?1 AND lkey = ?2 AND lname = ?3");
    del.Int(1, root).Text(2, lpath).Text(3, lname);
    if (!del.Run()) return false;
    found = Sql().changes(db) > 0;
    return true;
  });
  return ok && found;
}

bool RegDeleteKey(HKEY root, const std::string& key) {
  if (!IsPredefinedRoot(root)) return false;
  const std::string lpath = RegFoldCase(RegNormalizePath(key));
  if (lpath.empty()) return false;
  bool found = false;
  const bool ok = WriteTransaction([&](sqlite3* db) {
    Statement keys(db,
                   "DELETE FROM reg_keys WHERE root = ?1 AND"
                   " (lpath = ?2 OR substr(lpath, 1, length(?2) + 1) = ?2 || '\\')");
    keys.Int(1, root).Text(2, lpath);
    if (!keys.Run()) return false;
    found = Sql().changes(db) > 0;
    Statement values(db,
                     "DELETE FROM reg_values WHERE root = ?1 AND"
                     " (lkey = ?2 OR substr(lkey, 1, length(?2) + 1) = ?2 || '\\')");
    values.Int(1, root).Text(2, lpath);
    return values.Run();
  });
  return ok && found;
}

std::vector<std::string> RegEnumKeys(HKEY root, const std::string& key) {
  return Enumerate(root, key, "SELECT name FROM reg_keys WHERE root = ?1 AND lparent = ?2 ORDER BY lpath");
}

std::vector<std::string> RegEnumValues(HKEY root, const std::string& key) {
  return Enumerate(root, key, "SELECT name FROM reg_values WHERE root = ?1 AND lkey = ?2 ORDER BY lname");
}

}  // namespace cuewell::platform
