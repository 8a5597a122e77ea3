// Test support: a raw HTTP/1.x client on 127.0.0.1, byte for byte what the test sends and
// the one parser of responses that every test reads with.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace testsupport {

// Opens a TCP connection to 127.0.0.1:port; returns the descriptor or -1.
int connectTo(int port);
// Retries connectTo until it succeeds or `limit` passes; returns the descriptor or -1.
int connectWhenReady(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Sends all bytes; returns false on failure.
bool sendAll(int fd, const std::string& bytes);
// Reads until the peer closes or `limit` passes.
std::string readUntilClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads until the peer ends the connection or `limit` passes, appending what comes to `bytes`.
// Returns 0 for a clean end, the errno of the read that failed (ECONNRESET for a reset), or
// ETIMEDOUT when `limit` passed first.
int readToTheEnd(int fd, std::string& bytes,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// One parsed HTTP/1.x response.
struct Response {
  std::string head;  // the status line and header section as received, with the blank line
  std::string statusLine;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;   // the body came in chunked framing
  bool complete = false;  // the whole response arrived within the limit
};

// Reads one response (Content-Length, chunked or close-delimited) from a connection; bytes
// past it stay in `pending` for the next call. `head` says the request was HEAD.
Response readResponse(int fd, std::string& pending, bool head = false,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends one request on a new connection and reads its response.
Response request(int port, const std::string& rawRequest, bool head = false);

}  // namespace testsupport
