// The file-system calls of the asset box, each checked, retried on EINTR, and failing with
// the text "<call> <path>: <operating system's text>" and the failed call's errno value.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace asset_box::fs {

// Returns true iff the errno value says the process ran short of descriptors or memory
// (EMFILE, ENFILE, ENOMEM): a passing state, which tells nothing about the file.
bool isShortage(int code);

// Returns the error "<call> <path>: <text of errno>"; errno is left as it was.
platform::Error systemError(std::string_view call, std::string_view path);

// Returns the process's working directory.
platform::Result<std::string> workingDirectory();

// Returns `path` itself when it begins with "/", otherwise the working directory joined with
// it; cleaned either way.
platform::Result<std::string> absolute(std::string_view path);

// Returns the status of the entry at `path`, following symbolic links.
platform::Result<struct stat> statFollowing(const std::string& path);
// Returns the status of the entry at `path` itself, not following a final symbolic link.
platform::Result<struct stat> statLink(const std::string& path);

// Returns the names in the directory at `path`, without "." and "..", in ascending byte order.
platform::Result<std::vector<std::string>> directoryEntries(const std::string& path);

// An open file descriptor, closed when the object goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
  }
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // The file's size when it was opened; a hint only, the file may change.
  std::size_t size() const { return size_; }

 private:
  friend platform::Result<FileDescriptor> openRegularFile(const std::string& path);
  int fd_;
  std::size_t size_ = 0;
};

// Opens the regular file at `path` (following links) for reading. Fails for anything that is
// not a regular file once opened, so that no device or pipe is ever read.
platform::Result<FileDescriptor> openRegularFile(const std::string& path);

// Returns the file's content when a read of one byte more than its size at opening gives
// exactly that size, so that it has neither grown nor shrunk; nothing when it has, or when
// the read fails.
std::optional<std::string> readAtItsSize(const FileDescriptor& file);

// Reads the file to its end in chunks, appending what it reads to `content` when that is not
// null and dropping it otherwise. `path` is for the error text only.
platform::MaybeError readToEnd(const FileDescriptor& file, const std::string& path,
                               std::string* content);

}  // namespace asset_box::fs
