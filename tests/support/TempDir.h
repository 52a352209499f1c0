#pragma once
// A private temporary folder per test (removed with everything in it), a
// settings registry of its own inside one, and whole-file reads and writes.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Replaces a file's contents with `bytes`.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "cuewell-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    m_path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have left read-only folders behind: make them removable.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                             std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (m_path / name).string(); }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Points CUEWELL_REGISTRY at `relative` inside a fresh folder for as long as
// it lives, then restores what was there.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const std::string& relative = "registry.sqlite")
      : m_dir("cuewell-reg"), m_path(m_dir.File(relative)) {
    if (const char* old = std::getenv("CUEWELL_REGISTRY")) m_old = old;
    setenv("CUEWELL_REGISTRY", m_path.c_str(), 1);
  }
  ~ScopedRegistry() {
    if (m_old) {
      setenv("CUEWELL_REGISTRY", m_old->c_str(), 1);
    } else {
      unsetenv("CUEWELL_REGISTRY");
    }
  }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  const std::string& Path() const { return m_path; }
  const TempDir& Dir() const { return m_dir; }

 private:
  TempDir m_dir;
  std::string m_path;
  std::optional<std::string> m_old;
};

}  // namespace testsupport
