// The epoll calls of a loop.
#include "platform/http/backend/epoll/poller.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/http/backend/epoll/epoll_socket.h"

namespace http {
namespace {

constexpr unsigned kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

bool closedBy(unsigned flags) { return (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0; }

}  // namespace

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)), newcomers_(::epoll_create1(EPOLL_CLOEXEC)) {
  // The newcomers' set is ready in the loop's set while any newcomer is.
  newcomersWatched_ =
      fd_.valid() && newcomers_.valid() && watch(fd_.get(), newcomers_.get(), &newcomers_, EPOLLIN);
}

bool Poller::watch(int set, int fd, void* token, unsigned events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = token;
  return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Every socket the loop watches came from socketFor().
bool Poller::watch(SocketIo& socket) {
  auto& own = static_cast<EpollSocket&>(socket);
  if (own.watched) return true;
  // Taken while the loop is busy, it waits apart for its first bytes. One that has sent
  // already waits for room to send as well, which only the loop's set reports.
  if (shortWaits_ < kShortWaitsWhenIdle && !own.sentAny &&
      watch(newcomers_.get(), own.fd(), &own, kConnectionEvents)) {
    own.watched = true;
    return true;
  }
  own.watched = watch(fd_.get(), own.fd(), own.owner(), kConnectionEvents);
  return own.watched;
}

bool Poller::startAccepting(int listener, void* token) {
  if (!watch(fd_.get(), listener, token, EPOLLIN | EPOLLEXCLUSIVE)) return false;
  listener_ = listener;
  listenToken_ = token;
  return true;
}

bool Poller::watchWake(int fd, void* token) {
  return watch(fd_.get(), fd, token, EPOLLIN | EPOLLET);
}

void Poller::stopAccepting(int listener) {
  epoll_event unused{};
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, listener, &unused);
  listener_ = -1;
}

platform::Descriptor Poller::accept(int listener, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
  return platform::Descriptor(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC));
}

std::unique_ptr<SocketIo> Poller::socketFor(platform::Descriptor fd) {
  return std::make_unique<EpollSocket>(std::move(fd));
}

void Poller::takeNewcomers(std::size_t& count) {
  const int ready = ::epoll_wait(newcomers_.get(), newcomersReady_.data(), kNewcomerBatch, 0);
  for (int i = 0; i < ready; ++i) {
    auto& socket = *static_cast<EpollSocket*>(newcomersReady_[i].data.ptr);
    const unsigned flags = newcomersReady_[i].events;
    // Room to send, with nothing sent yet: the connection still waits for its first bytes.
    if ((flags & ~EPOLLOUT) == 0) continue;
    // Into the loop's set first: should that fail, it stays a newcomer, watched all the same.
    // Joining reports what is ready now, which the loop reads in this turn.
    if (watch(fd_.get(), socket.fd(), socket.owner(), kConnectionEvents)) {
      epoll_event unused{};
      ::epoll_ctl(newcomers_.get(), EPOLL_CTL_DEL, socket.fd(), &unused);
    }
    events_[count++] = {socket.owner(), closedBy(flags)};
  }
}

bool Poller::listenerReadable() const {
  pollfd listener{listener_, POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

std::span<const EventSource::Event> Poller::wait(int timeoutMs) {
  const int ready = ::epoll_wait(fd_.get(), ready_.data(), kBatch, timeoutMs);
  const bool full = ready == kBatch;
  shortWaits_ = full ? 0 : std::min(shortWaits_ + 1, kShortWaitsWhenIdle);
  std::size_t count = 0;
  bool newcomersReady = false;
  bool listenerSeen = false;
  for (int i = 0; i < ready; ++i) {
    void* token = ready_[i].data.ptr;
    if (token == &newcomers_) {
      newcomersReady = true;
      continue;
    }
    listenerSeen = listenerSeen || token == listenToken_;
    events_[count++] = {token, closedBy(ready_[i].events)};
  }
  // A full batch may have left the newcomers and the listener behind the busy connections.
  if (newcomersReady || full) takeNewcomers(count);
  if (full && !listenerSeen && listener_ >= 0 && listenerReadable()) {
    events_[count++] = {listenToken_, false};
  }
  return {events_.data(), count};
}

}  // namespace http
