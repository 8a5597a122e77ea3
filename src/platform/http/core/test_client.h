// Test support: a raw TCP client on 127.0.0.1 and a server running on a thread of its own.
#pragma once

#include <sched.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/fd/descriptor.h"
#include "platform/http/core/server.h"
#include "raw_http.h"

namespace http::testing {

// A connected client socket, closed on destruction. Reads give up after 10 s.
class Client {
 public:
  explicit Client(int port);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void send(const std::string& bytes);
  // Half-closes the sending side.
  void finishSending();
  // Reads until the server closes the connection.
  std::string readAll();
  // Reads exactly n bytes, or fewer if the connection ends first.
  std::string readBytes(std::size_t n);
  // Returns true iff the server has closed the connection (reads end-of-file, or a reset),
  // waiting up to `limit` for it.
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::seconds(10));

  using Response = testsupport::Response;
  // Reads one response; the body by Content-Length, chunked framing or end of stream, within
  // 10 s. For a response to HEAD, pass head = true. Returns nothing if the connection ends
  // first.
  std::optional<Response> readResponse(bool head = false);

 private:
  bool fill();
  std::string take(std::size_t n);
  platform::Descriptor fd_;
  std::string pending_;
};

// Returns text with every Date field value replaced by "<date>".
std::string maskDate(std::string text);

// Lets the calling thread run on the first `count` of its CPUs only while it lives: a server
// made meanwhile has one loop for each, so that a test knows how many loops there are (their
// threads keep those CPUs).
class FirstCpus {
 public:
  explicit FirstCpus(int count);
  ~FirstCpus();
  FirstCpus(const FirstCpus&) = delete;
  FirstCpus& operator=(const FirstCpus&) = delete;
  // The CPUs kept: fewer than asked for when the thread had fewer.
  int count() const { return count_; }

 private:
  cpu_set_t allowed_;
  int count_ = 0;
};

// One CPU, so that a test knows which connections share the one loop.
class OneCpu : public FirstCpus {
 public:
  OneCpu() : FirstCpus(1) {}
};

// A Server listening on 127.0.0.1 with a free port and serving on a thread of its own; stopped
// and joined on destruction.
class RunningServer {
 public:
  explicit RunningServer(Handler handler,
                         std::chrono::milliseconds stopTimeout = std::chrono::seconds(5));
  ~RunningServer();
  int port() const { return port_; }
  Server& server() { return server_; }
  // Starts the stop and waits for serve() to return; returns how long that took.
  std::chrono::milliseconds stopAndWait();

 private:
  Server server_;
  int port_ = 0;
  std::thread serving_;
  bool stopped_ = false;
};

}  // namespace http::testing
