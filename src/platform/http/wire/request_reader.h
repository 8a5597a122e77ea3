// Request reading: turns the bytes of one connection into Requests, one after another, and
// discards request bodies so that the next request parses from the right byte.
//
// A RequestReader belongs to one loop thread and serves one connection at a time. The
// connection receives into it only when the bytes already buffered do not finish what it
// is parsing, so pipelined requests are served from one receive. Bare LF line endings are rejected
// everywhere (request line, header fields, chunk lines), as is obsolete line folding.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/api/request.h"

namespace http {

// The request line and header section, its closing empty line included, must fit in this
// many bytes.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;

// Why a header section could not be read.
enum class ReadOutcome {
  ok,                         // a well-formed request header is in the Request
  needMore,                   // the header section is not complete yet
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

// Where the body of the current request stands.
enum class BodyProgress { done, needMore, failed };

// The reading of one connection's requests: bytes go in as they arrive, requests come out,
// resumed where the bytes stopped. Bodies are counted and dropped.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next receive; empty when the buffer is at its limit. The bytes of requests
  // already read may move or be overwritten from now on.
  std::span<char> space();
  // The first n bytes of space() hold received bytes.
  void received(std::size_t n);
  // Returns true iff received bytes wait to be parsed.
  bool hasBuffered() const { return begin_ != end_; }

  // Parses the next request's request line and header section into req (every field but
  // remoteAddr is replaced) and checks it: framing, Host, version, target, line folding.
  // needMore: the bytes so far end inside the header; call again once more have arrived.
  // Parses as far as the buffered bytes go and takes the bytes it parsed or scanned from
  // budget (down to 0), so that a caller can bound its work by calls.
  // req.headers views the header section in this reader's buffer, so it is read only until
  // the next call of space().
  ReadResult readHeader(Request& req, std::size_t& budget);

  // Returns true iff body bytes of the current request are still to come.
  bool bodyPending() const;
  // Drops the buffered bytes of the current request's body.
  BodyProgress discardBody();
  // Drops buffered body bytes, at most about `budget` of them (a chunk line longer than
  // that goes whole), and takes what it dropped from budget. needMore also when the budget
  // ran out first.
  BodyProgress discardBody(std::size_t& budget);

  // Gives up memory a large request left behind: a grown buffer, once empty. Returns true
  // iff a header section since the last call was larger than a usual receive, so that the
  // header storage that holds it is better dropped too.
  bool shrink();

 private:
  class Parser;
  ReadResult checkHeader(Request& req, std::size_t headerBytes) const;
  ReadResult failure() const;
  // Moves the unconsumed bytes to the start of a new buffer of `capacity` bytes.
  void resize(std::size_t capacity);
  std::string_view buffered() const;
  void consume(std::size_t n);
  // Drops the empty lines before a request line (RFC 9112 section 2.2). Returns false when
  // the bytes end in what may be the first half of one: a CR whose LF has not come yet.
  bool skipEmptyLines();

  // Left uninitialised, so that only the bytes a connection has received take memory.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte received
  std::unique_ptr<Parser> parser_;
  bool inHeader_ = false;         // a header section is being parsed
  std::size_t taken_ = 0;         // bytes of it the parser has taken
  std::size_t scanned_ = 0;       // bytes of it checked for bare LF
  bool largeHeaderSeen_ = false;  // since the last shrink()
};

}  // namespace http
