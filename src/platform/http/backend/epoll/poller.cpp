// The epoll calls of a loop.
#include "platform/http/backend/epoll/poller.h"

#include <sys/socket.h>

#include "platform/http/backend/epoll/epoll_socket.h"

namespace http {

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool Poller::watch(int fd, void* token, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = token;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// Every socket the loop watches came from socketFor().
bool Poller::watch(SocketIo& socket) {
  auto& own = static_cast<EpollSocket&>(socket);
  if (!own.watched) {
    own.watched = watch(own.fd(), own.owner(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  }
  return own.watched;
}

bool Poller::startAccepting(int listener, void* token) {
  return watch(listener, token, EPOLLIN | EPOLLEXCLUSIVE);
}

bool Poller::watchWake(int fd, void* token) { return watch(fd, token, EPOLLIN | EPOLLET); }

void Poller::stopAccepting(int listener) {
  epoll_event unused{};
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, listener, &unused);
}

platform::Descriptor Poller::accept(int listener, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
  return platform::Descriptor(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC));
}

std::unique_ptr<SocketIo> Poller::socketFor(platform::Descriptor fd) {
  return std::make_unique<EpollSocket>(std::move(fd));
}

std::span<const EventSource::Event> Poller::wait(int timeoutMs) {
  const int count =
      ::epoll_wait(fd_.get(), ready_.data(), static_cast<int>(ready_.size()), timeoutMs);
  if (count <= 0) return {};
  for (int i = 0; i < count; ++i) {
    const unsigned flags = ready_[i].events;
    events_[i] = {ready_[i].data.ptr, (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  }
  return {events_.data(), static_cast<std::size_t>(count)};
}

}  // namespace http
