// ResponseWriter: the response a handler fills in, and the positioned file read that its
// default file write shares with the server. A ResponseWriter belongs to one thread and
// lasts only until the handler returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/api/headers.h"

namespace http {

// A file up to this size is read whole to be sent; a longer one is sent from the file.
inline constexpr std::size_t kReadWhole = 128 * 1024;

// The response a handler fills in. The status may be set once before the body; later
// settings are ignored. The body is written in one or more writes. A response left at 503
// with nothing written is sent as the server's own 503 answer, which tells the client to
// retry: that is how a handler says it was short of descriptors or memory.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after the first write have no effect.
  virtual Headers& header() = 0;
  // Sets the status code; only the first call before the first write counts.
  virtual void setStatus(int code) = 0;
  // Appends body bytes. Returns false when the client can no longer be written to.
  virtual bool write(std::string_view body) = 0;
  // Appends the bytes of the open regular file fd from its start to its end, as one write()
  // of them would: `size` (its size when it was opened) is a hint, and a file that has grown
  // or shrunk since, or whose status tells no size (/proc), gives what it holds. Returns an
  // error when a read fails before anything was written, with the errno value of the failed
  // call; nothing was written then and the status may still be set. The default reads the
  // bytes and hands them to write(); the server sends a large file from the file itself.
  virtual platform::MaybeError writeFile(int fd, std::size_t size);
  // Appends a file's bytes already read whole, as writeFile of that file would: for the
  // requests that share one read. The response holds `content` until it is sent.
  virtual void writeFileContent(std::shared_ptr<const std::string> content);
};

// Reads up to `size` bytes at `offset` of fd into `into`, retrying short reads until the
// end of the file. Returns the number of bytes read, or -1 with errno set.
long readFileAt(int fd, char* into, std::size_t size, std::size_t offset);

}  // namespace http
