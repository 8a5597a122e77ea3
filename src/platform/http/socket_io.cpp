// Non-blocking sendmsg and sendfile, resumed where the socket stopped taking bytes.
#include "platform/http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace http {
namespace {

enum class Sent { all, partial, failed };

// Sends as much of the pieces as the socket takes now; `done` counts what went out.
Sent sendNow(int fd, std::array<std::string_view, 4> pieces, bool more, std::size_t& done) {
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
        ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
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

// The bytes that end one chunk and start the next, of n bytes: "\r\n<hex>\r\n".
std::string nextChunkLine(off_t n) {
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "\r\n%llx\r\n", static_cast<unsigned long long>(n));
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

void Outgoing::beginMessage() {
  messageOpen_ = true;
  messageStarted_ = false;
}

void Outgoing::endMessage() {
  messageOpen_ = false;
  if (!queue_) midMessage_.store(false, std::memory_order_relaxed);
}

void Outgoing::noteSent(std::size_t bytes) {
  if (bytes == 0 || messageStarted_) return;
  messageStarted_ = true;
  midMessage_.store(true, std::memory_order_relaxed);
}

void Outgoing::send(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    bool more) {
  if (failed_) return;
  std::size_t done = 0;
  if (!queue_) {
    const Sent sent = sendNow(fd_, {a, b, c, d}, more, done);
    noteSent(done);
    switch (sent) {
      case Sent::all:
        return;
      case Sent::failed:
        failed_ = true;
        return;
      case Sent::partial:
        break;
    }
  }
  Item item;
  for (std::string_view piece : {a, b, c, d}) {
    if (done >= piece.size()) {
      done -= piece.size();
      continue;
    }
    item.bytes.append(piece.substr(done));
    done = 0;
  }
  enqueue(std::move(item));
}

void Outgoing::sendFile(std::string prefix, int heldFile, off_t size, bool chunked) {
  Item item{std::move(prefix), 0, platform::Descriptor(heldFile), 0, size, chunked};
  if (!failed_ && (queue_ || pump(item) == SendProgress::waiting)) return enqueue(std::move(item));
}

void Outgoing::enqueue(Item item) {
  if (!queue_) {
    queue_ = std::make_unique<std::vector<Item>>();
    next_ = 0;
  }
  queue_->push_back(std::move(item));
}

SendProgress Outgoing::resume() {
  if (failed_) return SendProgress::failed;
  while (queue_) {
    Item& item = (*queue_)[next_];
    const SendProgress progress = pump(item);
    if (progress != SendProgress::done) return progress;
    item.file.reset();
    if (++next_ == queue_->size()) queue_.reset();
  }
  if (!messageOpen_) midMessage_.store(false, std::memory_order_relaxed);
  return SendProgress::done;
}

SendProgress Outgoing::pump(Item& item) {
  const bool fileFollows = item.file.valid();
  if (item.sent < item.bytes.size()) {
    std::size_t done = 0;
    const Sent sent = sendNow(fd_, {std::string_view(item.bytes).substr(item.sent), {}, {}, {}},
                              fileFollows, done);
    noteSent(done);
    item.sent += done;
    if (sent == Sent::failed) failed_ = true;
    if (sent != Sent::all)
      return sent == Sent::failed ? SendProgress::failed : SendProgress::waiting;
  }
  return fileFollows ? pumpFile(item) : SendProgress::done;
}

SendProgress Outgoing::pumpFile(Item& item) {
  for (;;) {
    while (item.offset < item.end) {
      const ssize_t sent = ::sendfile(fd_, item.file.get(), &item.offset,
                                      static_cast<std::size_t>(item.end - item.offset));
      if (sent > 0) {
        noteSent(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) return SendProgress::waiting;
      // The file ended before the promised size (it shrank), or the client is gone.
      failed_ = true;
      return SendProgress::failed;
    }
    struct stat status {};
    if (::fstat(item.file.get(), &status) != 0 || status.st_size <= item.offset)
      return SendProgress::done;
    // The file has grown since it was opened: its new bytes follow.
    item.end = status.st_size;
    if (item.chunked) {
      item.bytes = nextChunkLine(item.end - item.offset);
      item.sent = 0;
      return pump(item);
    }
  }
}

void abortConnection(int fd) {
  // Disconnecting a TCP socket (connect to AF_UNSPEC) sends a reset and keeps the descriptor.
  // The kernel orders it with the other thread's calls on the socket. It goes through
  // syscall(): ThreadSanitizer takes a connect() that succeeds for a new socket starting on
  // fd, and so for a race with every later call of the loop's on it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::syscall(SYS_connect, fd, &unspecified, sizeof unspecified);
}

void resetAndClose(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

}  // namespace http
