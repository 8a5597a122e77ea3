// Request reading: turns the bytes of one connection into Requests, one after another, and
// discards request bodies so that the next request parses from the right byte.
//
// A RequestReader belongs to one connection thread. It reads the socket only when the bytes
// already buffered do not finish what it is parsing, so pipelined requests are served from
// one read. Bare LF line endings are rejected everywhere (request line, header fields, chunk
// lines), as is obsolete line folding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace http {

// The request line and header section, its closing empty line included, must fit in this
// many bytes.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;

// Why a header section could not be read.
enum class ReadOutcome {
  ok,                         // a well-formed request header is in the Request
  closed,                     // the connection ended or failed; nothing is to be answered
  malformed,                  // answer 400 with the reason
  tooLarge,                   // answer 431
  unsupportedTransferCoding,  // answer 501
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::ok;
  std::string_view reason;  // for malformed: a short text; static storage
};

// Fills form, scheme, host, path, hasQuery and rawQuery from req.target (and req.method for
// the authority form of CONNECT). Returns false when the target has no valid form or holds a
// bad percent-escape.
bool parseTarget(Request& req);

// Returns true iff some field `name` lists `token` (comma-separated, ASCII case-insensitive).
bool headerHasToken(const Headers& headers, std::string_view name, std::string_view token);

class RequestReader {
 public:
  explicit RequestReader(int fd);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request's request line and header section into req (every field but
  // remoteAddr is replaced) and checks it: framing, Host, version, target, line folding.
  ReadResult readHeader(Request& req);

  // Returns true iff body bytes of the current request are still to come from the socket.
  bool bodyPending() const;

  // Reads and drops the rest of the current request's body. Returns false when the
  // connection cannot go on (it ended, failed, or sent a malformed body).
  bool discardBody();

 private:
  class Parser;
  ReadResult checkHeader(Request& req, std::size_t headerBytes) const;
  ReadResult failure(const Request& req) const;
  // Feeds the buffered body bytes to the parser. Returns true iff more must be read.
  bool absorbBody();
  // Appends what one read returns to the buffer. Returns false at end or failure.
  bool fill();
  // Moves the unconsumed bytes to the start of a new buffer of `capacity` bytes.
  void resize(std::size_t capacity);
  std::string_view buffered() const;
  void consume(std::size_t n);
  void skipEmptyLines();

  int fd_;
  // Left uninitialised, so that only the bytes a connection has received take memory.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  std::unique_ptr<Parser> parser_;
};

}  // namespace http
