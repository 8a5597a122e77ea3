// The outgoing side of one connection: bytes and file ranges go out in order as far as the
// socket takes them now, and what it cannot take waits until it is writable again. It knows
// where each message (a response) begins and ends, so that a connection cut in the middle
// of one can end with a reset.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/descriptor.h"
#include "platform/http/socket_io.h"

namespace http {

// What a resumed send came to.
enum class SendProgress { done, waiting, failed };

class Outgoing {
 public:
  explicit Outgoing(SocketIo& socket) : socket_(socket) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // Sends the pieces in order after whatever waits. `more`: further bytes or the end of the
  // sending side follow at once, so the kernel may hold these back to fill a packet.
  void send(std::string_view a, std::string_view b = {}, std::string_view c = {},
            std::string_view d = {}, bool more = false);
  // Sends `prefix`, then the bytes of the open regular file from its start until its end:
  // `size` bytes as promised, and what it has grown by when they are out. For `chunked`,
  // the prefix ends in the chunk-size line of `size` bytes and every growth goes out as a
  // chunk of its own. Takes `heldFile`, a descriptor of the file's own for this send, and
  // closes it once the file is out or the connection ends.
  void sendFile(std::string prefix, int heldFile, off_t size, bool chunked);

  // A new message (a response) begins: nothing of it has gone out yet.
  void beginMessage();
  // Every byte of the current message has been handed over; it is whole once they are out.
  void endMessage();
  // Returns true iff bytes of the current message have been handed over to the socket.
  bool messageStarted() const { return messageStarted_; }
  // Returns true iff part of the current message has gone out and part has not, so that
  // ending the connection now would cut it. Safe to call from any thread.
  bool midMessage() const { return midMessage_.load(std::memory_order_relaxed); }

  // Continues what waits. Returns done when nothing waits any more.
  SendProgress resume();
  bool waiting() const { return queue_ != nullptr; }
  // A send failed or a file ended before its promised size: the connection cannot go on,
  // and a body may be cut, so it is to end with a reset.
  bool failed() const { return failed_; }

 private:
  // Bytes, then optionally a range of a file, whose descriptor the item holds until the
  // range is out.
  struct Item {
    std::string bytes;
    std::size_t sent = 0;
    platform::Descriptor file;
    off_t offset = 0;
    off_t end = 0;
    bool chunked = false;
  };
  SendProgress pump(Item& item);
  SendProgress pumpFile(Item& item);
  void enqueue(Item item);
  void noteSent(std::size_t bytes);

  SocketIo& socket_;
  bool failed_ = false;
  bool messageOpen_ = false;     // between beginMessage() and endMessage()
  bool messageStarted_ = false;  // bytes of the current message have gone out
  std::atomic<bool> midMessage_{false};
  std::unique_ptr<std::vector<Item>> queue_;  // only while something waits
  std::size_t next_ = 0;                      // the first item of queue_ not yet sent
};

}  // namespace http
