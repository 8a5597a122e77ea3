// Checked wrappers over the POSIX file-system calls used by the asset box.
#include "asset_box/file_system.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd/regular_file.h"
#include "platform/path/path.h"

namespace asset_box::fs {

using platform::Error;
using platform::Result;

// These codes tell of a lack of descriptors or memory in the process or system, not of a fault in
// the path, so the same call may succeed later.
bool isShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

namespace {

// The error of the call that has just failed, with its errno value.
Error systemError(std::string_view call, std::string_view path) {
  return platform::pathError(call, path, errno);
}

}  // namespace

Result<std::string> workingDirectory() {
  std::string buffer(256, '\0');
  // ERANGE means the buffer is too small, so it doubles from 256 to 512 and on until the path
  // fits.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getwd", ".");
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

Result<std::string> absolute(std::string_view path) {
  if (path.starts_with('/')) return platform::path::clean(path);
  // The working directory is read only for relative paths, so an absolute one works even if that
  // directory is gone.
  Result<std::string> cwd = workingDirectory();
  if (!cwd.ok()) return cwd.error();
  return platform::path::join(*cwd, path);
}

Result<struct stat> statFollowing(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path);
  return status;
}

// Describes a link itself, so it succeeds on a dangling link, where statFollowing fails.
Result<struct stat> statLink(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return systemError("lstat", path);
  return status;
}

Result<std::vector<std::string>> directoryEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return systemError("open", path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and other
    // calls in the loop may change it, so it is cleared each time.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) {
    // Built before closedir, which may overwrite errno.
    Error error = systemError("readdirent", path);
    ::closedir(dir);
    return error;
  }
  ::closedir(dir);
  // readdir promises no order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readAtItsSize(const platform::RegularFile& file) {
  // The spare byte reveals growth: for a size of 3, a grown file returns 4 bytes and a shrunken
  // one fewer than 3, and both give nothing.
  std::string content(file.size() + 1, '\0');
  ssize_t got;
  do {
    got = ::pread(file.get(), content.data(), content.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<std::size_t>(got) != file.size()) return std::nullopt;
  content.resize(file.size());
  return content;
}

}  // namespace asset_box::fs
