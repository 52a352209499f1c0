#include "platform/FileCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace cuewell::platform {

namespace {

FileCheck Failed(int error) {
  FileCheck c;
  c.State = (error == ENOENT || error == ENOTDIR) ? FileState::Missing : FileState::Unreadable;
  c.Error = error;
  return c;
}

FileCheck NotRegular(uint32_t mode) {
  FileCheck c;
  c.State = FileState::NotRegular;
  c.Mode = mode;
  return c;
}

// What the helper threads of one bounded wait share with the waiting thread.
// A helper that never returns keeps this record alive, nothing else.
struct Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<FileCheck> results;
  std::vector<bool> finished;
  size_t left = 0;
};

}  // namespace

std::string FileCheck::Reason() const {
  switch (State) {
    case FileState::Regular:
      return {};
    case FileState::Missing:
    case FileState::Unreadable:
      return Error ? std::strerror(Error) : "it cannot be read";
    case FileState::NotRegular:
      if (S_ISDIR(Mode)) return "it is a folder, not a file";
      if (S_ISFIFO(Mode)) return "it is a named pipe, not a file";
      if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "it is a device, not a file";
      if (S_ISSOCK(Mode)) return "it is a socket, not a file";
      return "it is not a regular file";
    case FileState::NoAnswer:
      return "the file system gave no answer within " + std::to_string(WaitedMs) + " ms";
  }
  return {};
}

FileCheck CheckRegularFile(const std::string& path) {
  if (path.empty()) return Failed(ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed(errno);
  // Opening a pipe for reading would wait for a writer, and opening a device
  // can have effects of its own: neither is opened at all.
  if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failed(errno);
  // The path may have been swapped for something else since the stat.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return NotRegular(st.st_mode);
  return FileCheck{FileState::Regular};
}

std::vector<FileCheck> RunChecksWithin(std::vector<std::function<FileCheck()>> checks, int timeoutMs) {
  auto shared = std::make_shared<Shared>();
  shared->results.resize(checks.size());
  shared->finished.assign(checks.size(), false);
  shared->left = checks.size();
  for (size_t i = 0; i < checks.size(); ++i) {
    auto run = [shared, i, check = std::move(checks[i])] {
      FileCheck result = check();
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->results[i] = result;
      shared->finished[i] = true;
      if (--shared->left == 0) shared->done.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // No thread to be had: check here, unbounded, rather than not at all.
      run();
    }
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared->left == 0; });
  std::vector<FileCheck> results = shared->results;
  for (size_t i = 0; i < results.size(); ++i) {
    if (shared->finished[i]) continue;
    results[i] = FileCheck{FileState::NoAnswer};
    results[i].WaitedMs = timeoutMs;
  }
  return results;
}

std::vector<FileCheck> CheckRegularFilesWithin(const std::vector<std::string>& paths, int timeoutMs) {
  std::vector<std::function<FileCheck()>> checks;
  checks.reserve(paths.size());
  for (const std::string& path : paths) checks.emplace_back([path] { return CheckRegularFile(path); });
  return RunChecksWithin(std::move(checks), timeoutMs);
}

FileCheck CheckRegularFileWithin(const std::string& path, int timeoutMs) {
  return CheckRegularFilesWithin({path}, timeoutMs).front();
}

FolderListing ListFolderWithin(const std::string& folder, int timeoutMs) {
  auto listing = std::make_shared<FolderListing>();
  const std::vector<FileCheck> done = RunChecksWithin(
      {[folder, listing] {
        DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
        if (!dir) return Failed(errno);
        const int fd = ::dirfd(dir);
        std::vector<FolderEntry> entries;
        while (const dirent* e = ::readdir(dir)) {
          if (e->d_name[0] == '.') continue;
          bool isFolder = e->d_type == DT_DIR;
          bool isFile = e->d_type == DT_REG;
          if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            // Links are listed as what they point to; a pipe is never opened.
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, 0) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
          }
          if (isFolder || isFile) entries.push_back(FolderEntry{e->d_name, isFolder});
        }
        ::closedir(dir);
        // Read only when the check finished in time, which the bounded
        // wait's own lock orders after this write.
        listing->Entries = std::move(entries);
        return FileCheck{FileState::Regular};
      }},
      timeoutMs);
  FolderListing out;
  out.Check = done.front();
  if (out.Check.Ok()) out.Entries = listing->Entries;
  return out;
}

std::string DisplayFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
    // Overlong forms and surrogates are not UTF-8 either.
    if (valid && len == 3) {
      const unsigned c1 = s[i + 1];
      valid = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 >= 0xA0);
    }
    if (valid && len == 4) {
      const unsigned c1 = s[i + 1];
      valid = !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(name, i, len);
      i += len;
    } else {
      // Latin-1: the byte is the code point.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
      ++i;
    }
  }
  return out;
}

}  // namespace cuewell::platform
