// What a loop asks of the kernel's readiness interface (epoll), and nothing more: watch a
// connection, the listener or the wake-up descriptor, forget the listener, wait. A loop
// over another interface (io_uring) would replace this file and the sends in socket_io.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <span>

#include "platform/fd/descriptor.h"

namespace http {

class Poller {
 public:
  struct Event {
    void* token;
    bool closed;  // the peer ended its side, or the connection failed
  };

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  // False when the kernel gave no epoll set (out of descriptors or memory).
  bool valid() const { return fd_.valid(); }

  // Edge-triggered reading and writing readiness of a connection; the connection leaves the
  // set when its descriptor is closed.
  bool watchConnection(int fd, void* token);
  // The shared listener: one waiting loop is woken per new connection (EPOLLEXCLUSIVE).
  bool watchListener(int fd, void* token);
  void forget(int fd);
  // An eventfd whose every write wakes the loop once.
  bool watchWake(int fd, void* token);

  // Waits up to timeoutMs (-1: without limit) and returns what is ready.
  std::span<const Event> wait(int timeoutMs);

 private:
  bool watch(int fd, void* token, unsigned events);

  platform::Descriptor fd_;
  std::array<epoll_event, 256> ready_{};
  std::array<Event, 256> events_{};
};

}  // namespace http
