// Response completion: the ResponseWriter a handler fills, and the bytes the server sends
// for it (status line, Date, sniffed Content-Type, framing, persistence), plus the server's
// own answers to requests it could not read.
//
// A Response belongs to one connection thread and is reused for every request on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/request_reader.h"

namespace http {

// A body up to this size is sent with Content-Length; a longer one is streamed.
inline constexpr std::size_t kResponseBuffer = 2048;

// Returns the reason phrase of a status code, or an empty view for an unknown code.
std::string_view statusText(int code);

// Returns t as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// Returns the complete answer (status line, headers, body) to a request that could not be
// read; the connection is to be closed after it. result.outcome is not ok or closed.
std::string readFailureAnswer(const ReadResult& result);

// Returns true iff the request itself allows the connection to stay open after its
// response: HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive"
// and no Transfer-Encoding.
bool requestAllowsPersistence(const Request& req);

// Sends every byte of the pieces in order, continuing partial sends; never raises SIGPIPE.
// Returns false when the connection failed.
bool sendAll(int fd, std::string_view a, std::string_view b = {}, std::string_view c = {},
             std::string_view d = {});

class Response final : public ResponseWriter {
 public:
  // keepAlives is the server's switch; while it is on, connections may persist.
  Response(int fd, const std::atomic<bool>& keepAlives);

  // Starts the response to req. mayPersist: whether the connection may stay open as far as
  // the request and its connection are concerned. forceClose: always send
  // "Connection: close".
  void start(const Request& req, bool mayPersist, bool forceClose = false);

  // After the first write, returns a scratch set whose changes are never sent.
  Headers& header() override;
  // Codes outside 100-999 are ignored.
  void setStatus(int code) override;
  bool write(std::string_view body) override;
  // A body that fits the buffer is read into it; a longer one is sent from the file with
  // sendfile after the headers, and a file that shrinks meanwhile ends the connection.
  int writeFile(int fd, std::size_t size) override;

  // Sends what the handler left unsent and ends the message. Returns true iff the
  // connection may serve its next request.
  bool finish();

 private:
  bool bodyAllowed() const;
  // Builds the status line and header section into head_.
  void buildHead(bool streaming, std::string_view window);
  bool send(std::string_view a, std::string_view b = {}, std::string_view c = {},
            std::string_view d = {});
  bool startStreaming(std::string_view body);
  // Sends the headers for a body of the buffered bytes plus `size` bytes of fd, then those
  // bytes; `first` holds the file's first bytes as read, for sniffing.
  void streamFile(int fd, std::size_t size, std::string_view first);
  // Sends exactly `size` bytes of fd from its start; false when that cannot be done.
  bool sendFileBytes(int fd, std::size_t size);

  int fd_;
  const std::atomic<bool>& keepAlives_;
  const Request* req_ = nullptr;
  Headers headers_;
  int status_ = 0;
  bool persist_ = false;
  bool forceClose_ = false;
  bool headOnly_ = false;   // a HEAD request: the body is dropped
  bool streaming_ = false;  // headers are sent; body writes go straight out
  bool failed_ = false;     // a send failed; the connection is lost
  bool wroteBody_ = false;  // the handler has written; its header set is final
  Headers lateHeaders_;     // what header() returns after the first write
  std::string body_;        // the buffered body, at most kResponseBuffer bytes
  std::string head_;        // status line and header section being built
};

}  // namespace http
