// A connection's socket as the loop reaches it through its back end: receive, send bytes, send
// a file range, shut the sending side, close, and the calls another thread may make.
// Everything is non-blocking; nothing here raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/fd/descriptor.h"

namespace http {

// What a receive came to. bytes: `size` bytes were copied; `more` tells whether a further
// receive may find bytes now. none: nothing waits, a readiness report will tell when it
// does. ended: the peer has ended its side, or the connection failed.
struct Receipt {
  enum class Kind { bytes, none, ended };
  Kind kind;
  std::size_t size = 0;
  bool more = false;
};

// What a send came to: all of it handed over, part (the socket takes no more now), or a
// failure that ends the connection. `done` counts the bytes handed over either way.
enum class Sent { all, partial, failed };

// How a close reaches the client: a clean end, or a reset that tells it a response was cut.
enum class Ending { clean, reset };

class SocketIo {
 public:
  explicit SocketIo(platform::Descriptor fd) : fd_(std::move(fd)) {}
  virtual ~SocketIo() = default;
  SocketIo(const SocketIo&) = delete;
  SocketIo& operator=(const SocketIo&) = delete;

  int fd() const { return fd_.get(); }
  // What the back end's readiness reports name for this socket: its connection.
  void* owner() const { return owner_; }
  void setOwner(void* owner) { owner_ = owner; }

  // Copies what has arrived into `room` (not empty).
  virtual Receipt receive(std::span<char> room) = 0;
  // Hands over as much of the pieces as the socket takes now, in order after what was handed
  // over before. `more`: further bytes or the end of the sending side follow at once, so
  // they may be held back to fill a packet.
  virtual Sent send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) = 0;
  // Sends up to `count` bytes of `file` from `offset`, which moves on by what went out.
  // failed: the file ended before (it shrank) or the connection failed.
  virtual Sent sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) = 0;
  // Ends the sending side once every byte handed over has gone out.
  virtual void shutdownSending() = 0;
  // Closes the socket: with a clean end (what was handed over still goes out) or a reset.
  virtual void close(Ending ending) = 0;

  // Ends the connection with a reset at once but keeps the descriptor, so that it can be
  // called from any thread while the loop's thread may still use it: every later call on it
  // fails, and that thread closes it.
  virtual void abort() const = 0;
  // Shuts both directions, from any thread; the loop's thread closes the descriptor.
  virtual void shutdownBoth() const = 0;

 protected:
  platform::Descriptor fd_;

 private:
  void* owner_ = nullptr;
};

}  // namespace http
