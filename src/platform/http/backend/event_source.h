// What a loop asks of its back end beside the sockets' own calls: wait for what is ready,
// accept from the listener, make a connection's socket and watch it, and watch the wake-up
// descriptor. The loop's logic is the same over every back end.
#pragma once

#include <sys/socket.h>

#include <functional>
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
  // The back end's name in the lines that report its failure, e.g. "epoll".
  virtual const char* name() const = 0;
  // False when the kernel gave no readiness interface (out of descriptors or memory).
  virtual bool valid() const = 0;
  // An eventfd whose every write wakes the loop once.
  virtual bool watchWake(int fd, void* token) = 0;
  // Tells whether the descriptors leave room for one more connection. A back end asks it
  // right before it has the kernel take a connection, whenever that is, and takes none
  // while it says no.
  using AcceptRoom = std::function<bool()>;
  // The shared listener: a new connection is reported to one waiting loop.
  virtual bool startAccepting(int listener, void* token, AcceptRoom room) = 0;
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
  // Hands the kernel what the loop has queued so far, without waiting: a back end that
  // holds sends until its next wait lets the answers of a long turn leave in batches.
  virtual void submit() {}
  // The errno with which the back end failed for good (its kernel interface no longer
  // answers), or 0 while it works. A failed back end still waits, for the wake-up only.
  virtual int failure() const { return 0; }
  // Gives back what the kernel holds, on the loop's own thread, once its connections are gone.
  virtual void finish() {}
};

}  // namespace http
