// Where the response framing writes a connection's messages: bytes and file ranges go out in
// order, each message marked where it begins and ends. The core's send queue is one; the
// framing decides every byte, the sink only carries them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fd/descriptor.h"

namespace http {

// The bytes that go out before a file's growth of n bytes, when a file sent to its end has
// grown since it was opened (a chunk-size line); null where the growth goes out bare.
using GrowthFraming = std::string (*)(off_t n);

class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // Sends the pieces in order after whatever waits. `more`: further bytes or the end of the
  // sending side follow at once, so the kernel may hold these back to fill a packet.
  virtual void send(std::string_view a, std::string_view b = {}, std::string_view c = {},
                    std::string_view d = {}, bool more = false) = 0;
  // Returns a descriptor of the open file fd's own, to hand to sendFile, or none with errno
  // set when the connection's side may have none now (EMFILE).
  virtual platform::Descriptor holdFile(int fd) const = 0;
  // Sends `prefix`, then the bytes of the open regular file from its start until its end:
  // `size` bytes as promised, and what it has grown by when they are out, each growth after
  // the bytes `growth` gives for it. Takes `heldFile`, a descriptor of the file's own for
  // this send, and closes it once the file is out or the connection ends.
  virtual void sendFile(std::string prefix, int heldFile, off_t size, GrowthFraming growth) = 0;
  // A new message (a response) begins: nothing of it has gone out yet.
  virtual void beginMessage() = 0;
  // Every byte of the current message has been handed over; it is whole once they are out.
  virtual void endMessage() = 0;
  // Returns true iff bytes of the current message have been handed over to the socket.
  virtual bool messageStarted() const = 0;
  // Returns true iff a send failed or a file ended before its promised size: the connection
  // cannot go on, and a body may be cut.
  virtual bool failed() const = 0;
};

}  // namespace http
