#include "platform/DynLib.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#ifndef CUEWELL_PLUGIN_DIR
#define CUEWELL_PLUGIN_DIR ""
#endif

namespace cuewell::platform {

namespace {

thread_local std::string tl_lastError;

bool IsLinuxLibraryName(std::string_view name) {
  return (name.size() > 3 && name.substr(name.size() - 3) == ".so") || name.find(".so.") != std::string_view::npos;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string DlErrorText() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

}  // namespace

std::vector<std::string> LibraryFileNames(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (base.empty()) return {};
  if (IsLinuxLibraryName(base)) return {std::string(base)};
  std::string lower(base);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t dot = lower.rfind('.');
  if (dot != std::string::npos) lower.erase(dot);
  if (lower.empty()) return {};
  lower += ".so";
  if (lower.starts_with("lib")) return {lower};
  return {lower, "lib" + lower};
}

std::vector<std::string> LibrarySearchFolders() {
  std::vector<std::string> folders;
  auto add = [&folders](std::string folder) {
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  };
  const std::string program = ProgramFolder();
  add(program);
  // The installed plug-in folder as seen from an installed program, so a
  // staged (DESTDIR) or moved install finds its own plug-ins before those of
  // the configured prefix, whoever calls dlopen.
  if (!program.empty()) add(program + "/../lib/cuewell");
  add(CUEWELL_PLUGIN_DIR);
  return folders;
}

LibHandle LoadLibrary(std::string_view name) {
  // RTLD_NOW: a library with missing symbols fails here with a reason,
  // instead of crashing at its first call.
  constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
  const std::vector<std::string> files = LibraryFileNames(name);
  if (files.empty()) {
    tl_lastError = "no library name";
    return nullptr;
  }
  // A path names its folder: only that folder is searched.
  std::vector<std::string> folders;
  const size_t slash = name.rfind('/');
  const bool isPath = slash != std::string_view::npos;
  if (isPath) {
    folders.emplace_back(name.substr(0, slash));
  } else {
    folders = LibrarySearchFolders();
  }
  // A file that is found but cannot be loaded is remembered, so that its
  // reason is reported rather than "not found" further down the path.
  std::string failure;
  for (const std::string& folder : folders) {
    for (const std::string& file : files) {
      const std::string path = folder + "/" + file;
      if (!IsFile(path)) continue;
      if (void* h = dlopen(path.c_str(), kFlags)) return h;
      if (failure.empty()) failure = DlErrorText();
    }
  }
  if (isPath) {
    tl_lastError = failure.empty() ? std::string(name) + ": file not found" : failure;
    return nullptr;
  }
  std::string linkerFailure;
  for (const std::string& file : files) {
    if (void* h = dlopen(file.c_str(), kFlags)) return h;
    if (linkerFailure.empty()) linkerFailure = DlErrorText();
  }
  tl_lastError = failure.empty() ? linkerFailure : failure;
  return nullptr;
}

void* GetProcAddress(LibHandle library, const char* symbol) {
  if (!library || !symbol) {
    tl_lastError = "no library or symbol";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(library, symbol);
  if (!address) tl_lastError = DlErrorText();
  return address;
}

bool FreeLibrary(LibHandle library) {
  if (!library) return false;
  if (dlclose(library) == 0) return true;
  tl_lastError = DlErrorText();
  return false;
}

std::string LastLibraryError() { return tl_lastError; }

}  // namespace cuewell::platform
