// The seam between the HTTP server and whatever answers requests: Request, ResponseWriter
// and Handler.
//
// The server parses a request into a Request, hands it with a ResponseWriter to one Handler
// on the thread of the connection's event loop, and completes the response (status line,
// Date, Content-Type, framing, persistence) when the handler returns. A Handler may run on
// many loop threads at once, and holds up its loop while it runs; a Request and its
// ResponseWriter belong to one thread only, and last only until the handler returns (the
// request's header fields view the bytes its connection received).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/request_headers.h"

namespace http {

// A response's header fields in the order they were added; names compare without regard to
// ASCII case. clear() keeps the fields' storage, so a set reused for response after response
// stops allocating once it has grown.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Returns the value of the first field with this name, or an empty view when none.
  std::string_view get(std::string_view name) const;
  // Returns true iff a field with this name is present.
  bool has(std::string_view name) const;
  // Replaces every field of this name by one with the given value.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping any of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void remove(std::string_view name);
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  // The fields in order; valid until the set is next changed.
  std::span<const Field> fields() const { return {fields_.data(), size_}; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use; the rest keep their storage
  std::size_t size_ = 0;
};

// How the request target was written (RFC 9112 section 3.2).
enum class TargetForm { origin, absolute, authority, asterisk };

struct Request {
  std::string method;  // the method token as received, e.g. "GET"
  std::string target;  // the request target exactly as received
  TargetForm form = TargetForm::origin;
  std::string scheme;     // absolute form only, e.g. "http"
  std::string host;       // absolute form: the authority; authority form: host:port
  std::string path;       // the path part of the target, percent-decoded; may be empty
  bool hasQuery = false;  // true iff the target held a "?"
  std::string rawQuery;   // the text after the first "?", exactly as received
  int versionMajor = 1;   // HTTP/1.x
  int versionMinor = 1;
  RequestHeaders headers;  // views the bytes the request arrived in
  std::string remoteAddr;  // the peer as "ip:port"
  // The number of the loop turn that read the request. Every request of one number on one
  // loop thread was received before any handler of that turn ran there, so whatever a
  // handler finds in that turn is as of an instant after each such request arrived.
  std::uint64_t turn = 0;
};

// The response a handler fills in. The status may be set once before the body; later
// settings are ignored. The body is written in one or more writes. A response left at 503
// with nothing written is sent as the server's own 503 answer, which tells the client to
// retry: that is how a handler says it was short of descriptors or memory.
// A file up to this size is read whole to be sent; a longer one is sent from the file.
inline constexpr std::size_t kReadWhole = 128 * 1024;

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
  // call; nothing was written then and the status may still be set. The default reads the bytes and
  // hands them to write(); the server sends a large file from the file itself.
  virtual platform::MaybeError writeFile(int fd, std::size_t size);
  // Appends a file's bytes already read whole, as writeFile of that file would: for the
  // requests that share one read. The response holds `content` until it is sent.
  virtual void writeFileContent(std::shared_ptr<const std::string> content);
};

// Reads up to `size` bytes at `offset` of fd into `into`, retrying short reads until the
// end of the file. Returns the number of bytes read, or -1 with errno set.
long readFileAt(int fd, char* into, std::size_t size, std::size_t offset);

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Runs on a loop thread once the handlers of a turn are done there, so that what a handler
// keeps for the requests of one turn (an open file) can end with the turn.
using TurnEnd = std::function<void()>;

}  // namespace http
