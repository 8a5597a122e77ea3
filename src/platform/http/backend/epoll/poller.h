// The epoll back end of a loop: edge-triggered readiness of its connections, the shared
// listener and the wake-up descriptor, with each socket call made at once.
#pragma once

#include <sys/epoll.h>

#include <array>

#include "platform/http/backend/event_source.h"

namespace http {

class Poller final : public EventSource {
 public:
  Poller();
  bool valid() const override { return fd_.valid(); }
  bool watchWake(int fd, void* token) override;
  // One waiting loop is woken per new connection (EPOLLEXCLUSIVE).
  bool startAccepting(int listener, void* token) override;
  void stopAccepting(int listener) override;
  platform::Descriptor accept(int listener, sockaddr_storage& peer) override;
  std::unique_ptr<SocketIo> socketFor(platform::Descriptor fd) override;
  // Edge-triggered reading and writing readiness, from the first call on; the socket leaves
  // the set when its descriptor is closed.
  bool watch(SocketIo& socket) override;
  std::span<const Event> wait(int timeoutMs) override;

 private:
  bool watch(int fd, void* token, unsigned events);

  platform::Descriptor fd_;
  std::array<epoll_event, 256> ready_{};
  std::array<Event, 256> events_{};
};

}  // namespace http
