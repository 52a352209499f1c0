#pragma once
// Checks that a path names a regular file the user can read, without ever
// blocking on what the path turns out to be. A named pipe, a device node or a
// socket is refused from its stat() alone; the open that proves the file
// readable is non-blocking and is checked again with fstat(), so a file
// swapped for a pipe in between is refused too.
//
// A slow or dead network share can still hold stat() or open() in the
// kernel. CheckRegularFileWithin and CheckRegularFilesWithin run the check on
// helper threads and give up after a bounded wait ("no answer"); a helper
// that never comes back keeps only its own small record alive.
//
// Threads: any. Nothing here raises.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cuewell::platform {

enum class FileState {
  Regular,     // a regular file that opens for reading
  Missing,     // no such file (or a folder on its way is missing)
  NotRegular,  // a folder, named pipe, device or socket
  Unreadable,  // there, but it cannot be opened or looked at (permissions, name too long, I/O error)
  NoAnswer,    // the file system did not answer within the wait
};

struct FileCheck {
  FileState State = FileState::Missing;
  int Error = 0;       // errno of the failed call (Missing, Unreadable)
  uint32_t Mode = 0;   // st_mode of a NotRegular path
  int WaitedMs = 0;    // the wait that ran out (NoAnswer)

  bool Ok() const { return State == FileState::Regular; }
  // Why the file cannot be played, for a message: "No such file or
  // directory", "it is a named pipe, not a file", "the file system gave no
  // answer within 1000 ms". Empty for a regular file.
  std::string Reason() const;
};

// The check itself, on the calling thread. Never blocks on a pipe or device.
FileCheck CheckRegularFile(const std::string& path);
// The check on a helper thread; NoAnswer when it did not finish within
// timeoutMs.
FileCheck CheckRegularFileWithin(const std::string& path, int timeoutMs);
// Every path checked at once on helper threads of their own, within one
// common wait: a bank of sixteen slots on a dead share costs one wait, not
// sixteen. The results are in the order of paths.
std::vector<FileCheck> CheckRegularFilesWithin(const std::vector<std::string>& paths, int timeoutMs);
// The bounded wait itself, for any checks (tests give it checks that hang).
std::vector<FileCheck> RunChecksWithin(std::vector<std::function<FileCheck()>> checks, int timeoutMs);

// One entry of a folder: its name as the file system holds it (any bytes)
// and whether it is a folder; only folders and regular files are listed.
struct FolderEntry {
  std::string Name;
  bool IsFolder = false;
};
struct FolderListing {
  FileCheck Check;  // Regular when the folder could be read (State tells why not)
  std::vector<FolderEntry> Entries;
};
// The folders and regular files in folder, without "." and "..", hidden
// names (a leading dot) left out, in no particular order. Runs on a helper
// thread and gives up after timeoutMs.
FolderListing ListFolderWithin(const std::string& folder, int timeoutMs);

// A file name fit to be shown: UTF-8 stays as it is; a byte that is not part
// of a UTF-8 sequence is taken as Latin-1 (a name from an older system), so
// every name shows, and different names show differently.
std::string DisplayFileName(const std::string& name);

}  // namespace cuewell::platform
