// Closing the descriptor an owner holds, once, with errno kept.
#include "platform/fd/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    // Not retried on EINTR: Linux has released the descriptor by then, and a second close
    // could close one that another thread has just been given.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace platform
