// The regular-file open and the two ways of reading a file from its start.
#include "platform/fd/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// One positioned read, retried on EINTR.
ssize_t readAt(int fd, char* into, std::size_t size, std::size_t offset) {
  ssize_t got;
  do {
    // pread neither uses nor moves the descriptor's own offset, so each reader can start at 0
    // whatever was read before.
    got = ::pread(fd, into, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

Error pathError(std::string_view call, std::string_view path, int code) {
  std::string message;
  message.append(call).append(" ").append(path).append(": ").append(systemErrorText(code));
  return Error(std::move(message), code);
}

Result<RegularFile> openRegularFile(const std::string& path) {
  Descriptor descriptor;
  do {
    // O_NONBLOCK keeps a pipe from blocking the open; it changes nothing for regular files.
    descriptor.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!descriptor.valid() && errno == EINTR);
  // Still the errno value of the open: reset() does not change it.
  if (!descriptor.valid()) return pathError("open", path, errno);
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) return pathError("stat", path, errno);
  // fstat succeeded, so there is no errno value to pass on and EINVAL stands for the wrong kind of
  // file.
  if (!S_ISREG(status.st_mode)) return pathError("open", path, EINVAL);
  return RegularFile(std::move(descriptor), static_cast<std::size_t>(status.st_size));
}

MaybeError readWhole(int fd, std::size_t size, std::string& content) {
  // The spare byte lets one read show the end: a 3-byte file gets a buffer of 4, and the 3 bytes
  // returned leave it unfilled.
  content.resize(size + 1);
  std::size_t done = 0;
  for (;;) {
    const ssize_t got = readAt(fd, content.data() + done, content.size() - done, done);
    if (got < 0) {
      const int code = errno;
      content.clear();
      return systemError(code);
    }
    done += static_cast<std::size_t>(got);
    // With a size of 0 a short read proves nothing, so reading goes on until a read returns no
    // bytes; the buffer then grows from 1 byte to 2, 4 and so on.
    if (got == 0 || (done < content.size() && size > 0)) break;
    if (done == content.size()) content.resize(content.size() * 2);
  }
  content.resize(done);
  return std::nullopt;
}

MaybeError readPieces(int fd, const std::function<bool(std::string_view piece)>& take) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string buffer(kPiece, '\0');
  for (std::size_t offset = 0;;) {
    const ssize_t got = readAt(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) return systemError(errno);
    if (got == 0) return std::nullopt;
    offset += static_cast<std::size_t>(got);
    // The piece points into the buffer that the next read overwrites, so take must copy what it
    // wants to keep. Stopping early is a success, not an error.
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return std::nullopt;
    }
  }
}

}  // namespace platform
