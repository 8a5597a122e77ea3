// Checked wrappers over the POSIX file-system calls used by the asset box.
#include "asset_box/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path/path.h"

namespace asset_box::fs {

using platform::Error;
using platform::MaybeError;
using platform::Result;

bool isShortage(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

Error systemError(std::string_view call, std::string_view path) {
  const int code = errno;
  std::string message;
  message.append(call).append(" ").append(path).append(": ").append(
      platform::systemErrorText(code));
  return Error(std::move(message), code);
}

Result<std::string> workingDirectory() {
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getwd", ".");
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

Result<std::string> absolute(std::string_view path) {
  if (path.starts_with('/')) return platform::path::clean(path);
  Result<std::string> cwd = workingDirectory();
  if (!cwd.ok()) return cwd.error();
  return platform::path::join(*cwd, path);
}

Result<struct stat> statFollowing(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path);
  return status;
}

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
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) {
    Error error = systemError("readdirent", path);
    ::closedir(dir);
    return error;
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileDescriptor> openRegularFile(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps a pipe from blocking the open; it changes nothing for regular files.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path);
  FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return systemError("stat", path);
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return systemError("open", path);
  }
  file.size_ = static_cast<std::size_t>(status.st_size);
  return file;
}

MaybeError readToEnd(const FileDescriptor& file, const std::string& path, std::string* content) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string discarded;
  std::string& into = content != nullptr ? *content : discarded;
  std::size_t used = into.size();
  // Room for the whole file and one byte more, so that a file of the size seen at opening
  // takes one read for its content and one for the end.
  into.resize(used + (content != nullptr ? file.size() + 1 : kChunk));
  for (;;) {
    if (into.size() == used) into.resize(used + std::max(used, kChunk));  // the file grew
    const ssize_t got = ::read(file.get(), into.data() + used, into.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Error error = systemError("read", path);
      into.resize(used);
      return error;
    }
    if (got == 0) {
      into.resize(used);
      return std::nullopt;
    }
    if (content != nullptr) used += static_cast<std::size_t>(got);
  }
}

}  // namespace asset_box::fs
