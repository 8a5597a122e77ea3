// Non-blocking recv, sendmsg and sendfile, and the calls that end a connection.
#include "platform/http/backend/epoll/epoll_socket.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace http {

Receipt EpollSocket::receive(std::span<char> room) {
  for (;;) {
    const ssize_t n = ::recv(fd(), room.data(), room.size(), 0);
    if (n > 0) {
      // A short receive emptied the socket.
      const auto size = static_cast<std::size_t>(n);
      return {Receipt::Kind::bytes, size, size == room.size()};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {Receipt::Kind::none};
    return {Receipt::Kind::ended};
  }
}

Sent EpollSocket::send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) {
  sentAny = true;
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  std::size_t total = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    total += piece.size();
  }
  done = 0;
  iovec* next = parts.data();
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    const ssize_t sent =
        ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Sent::partial : Sent::failed;
    }
    done += static_cast<std::size_t>(sent);
    if (done == total) return Sent::all;
    auto left = static_cast<std::size_t>(sent);
    while (left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    next->iov_base = static_cast<char*>(next->iov_base) + left;
    next->iov_len -= left;
  }
  return Sent::all;
}

Sent EpollSocket::sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) {
  sentAny = true;
  done = 0;
  while (done < count) {
    const ssize_t sent = ::sendfile(fd(), file, &offset, count - done);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return Sent::partial;
    return Sent::failed;
  }
  return Sent::all;
}

void EpollSocket::shutdownSending() { ::shutdown(fd(), SHUT_WR); }

void EpollSocket::close(Ending ending) {
  if (ending == Ending::reset) {
    // A close with zero linger time sends a reset.
    linger reset{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  fd_.reset();
}

void EpollSocket::abort() const {
  // Disconnecting a TCP socket (connect to AF_UNSPEC) sends a reset and keeps the descriptor.
  // The kernel orders it with the other thread's calls on the socket. It goes through
  // syscall(): ThreadSanitizer takes a connect() that succeeds for a new socket starting on
  // fd, and so for a race with every later call of the loop's on it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd(), &unspecified, sizeof unspecified);
}

void EpollSocket::shutdownBoth() const { ::shutdown(fd(), SHUT_RDWR); }

}  // namespace http
