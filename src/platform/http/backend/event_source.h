// What a loop asks of its back end beside the sockets' own calls: wait for what is ready,
// accept from the listener, make a connection's socket and watch it, and watch the wake-up
// descriptor.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <span>

#include "platform/fd/descriptor.h"
#include "platform/http/backend/socket_io.h"

namespace http {

class EventSource {
 public:
  struct Event {
    void* token;  // the listener's or the wake-up's token, or a socket's owner
    bool closed;  // the peer ended its side, or the connection failed
  };

  virtual ~EventSource() = default;
  // False when the kernel gave no readiness interface (out of descriptors or memory).
  virtual bool valid() const = 0;
  // An eventfd whose every write wakes the loop once.
  virtual bool watchWake(int fd, void* token) = 0;
  // The shared listener: a new connection is reported to one waiting loop.
  virtual bool startAccepting(int listener, void* token) = 0;
  virtual void stopAccepting(int listener) = 0;
  // Takes a connection the listener reported: returns its descriptor (non-blocking) and
  // fills `peer`, or returns none with errno set (EAGAIN: none waits; EMFILE: no room).
  virtual platform::Descriptor accept(int listener, sockaddr_storage& peer) = 0;
  // The socket of an accepted connection. Throws std::bad_alloc when memory runs short
  // (`fd` is closed then).
  virtual std::unique_ptr<SocketIo> socketFor(platform::Descriptor fd) = 0;
  // Reports the socket's readiness from now on, under its owner; a socket already watched
  // stays so. Returns false when it cannot.
  virtual bool watch(SocketIo& socket) = 0;
  // Waits up to timeoutMs (-1: without limit) and returns what is ready.
  virtual std::span<const Event> wait(int timeoutMs) = 0;
};

}  // namespace http
