// A connection's socket on the epoll back end: every call is made at once, and the socket
// remembers whether the loop's epoll set watches it.
#pragma once

#include "platform/http/backend/socket_io.h"

namespace http {

class EpollSocket : public SocketIo {
 public:
  using SocketIo::SocketIo;
  Receipt receive(std::span<char> room) override;
  Sent send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) override;
  Sent sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) override;
  void shutdownSending() override;
  void close(Ending ending) override;
  void abort() const override;
  void shutdownBoth() const override;

  // In an epoll set (the loop's, or its newcomers'), which it leaves when its descriptor is
  // closed.
  bool watched = false;
  bool sentAny = false;  // a send has been tried: the connection may wait for room to send
};

}  // namespace http
