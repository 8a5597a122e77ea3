// Opening a regular file for reading and reading it from its start: the one file reader, so
// that every reader refuses devices and pipes and retries and sizes its reads alike.
//
// Reads are positioned (pread from the file's start), so readers that share one descriptor
// never disturb one another. Every call is retried on EINTR.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fd/descriptor.h"

namespace platform {

// An open regular file and its size when it was opened.
class RegularFile {
 public:
  RegularFile(Descriptor descriptor, std::size_t size)
      : descriptor_(std::move(descriptor)), size_(size) {}
  int get() const { return descriptor_.get(); }
  // The file's size when it was opened; a hint only, the file may change.
  std::size_t size() const { return size_; }

 private:
  Descriptor descriptor_;
  std::size_t size_;
};

// Returns the error "<call> <path>: <text of code>" with the errno value `code`.
Error pathError(std::string_view call, std::string_view path, int code);

// Opens the regular file at `path` (following links) for reading. Fails with the error
// "open <path>: ..." or "stat <path>: ..." and the failed call's errno value, and for anything
// that is not a regular file once opened (EINVAL), so that no device or pipe is ever read; the
// open does not block, so a FIFO is refused at once instead of waiting for a writer.
Result<RegularFile> openRegularFile(const std::string& path);

// Sets `content` to the bytes of the open file fd from its start to its end. `size` is its
// size when it was opened: the first read asks one byte more, so a file still of that size
// takes one read; a read that comes back short ends it, unless `size` is 0 (a status that tells
// no size, as in /proc), when reading goes on until a read returns nothing. Fails with the
// failed read's errno value and its text.
MaybeError readWhole(int fd, std::size_t size, std::string& content);

// Reads the open file fd from its start in pieces of at most 64 KiB, handing each to `take`,
// until a read returns nothing or `take` returns false. Holds one piece at a time, whatever
// the size of the file. Fails with the failed read's errno value and its text.
MaybeError readPieces(int fd, const std::function<bool(std::string_view piece)>& take);

}  // namespace platform
