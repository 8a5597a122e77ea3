// The HTTP/1.0 and HTTP/1.1 server: listens on one address, serves every connection on a
// thread of its own, completes responses, and stops in order.
//
// Usage: Server server({.stopTimeout = 10s, .watchSignals = true});
//        if (auto e = server.listen(addr)) ...;  server.serve(handler);
// serve() blocks the calling thread until the stop is complete. stop() may be called from
// any thread, any number of times; only the first call acts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/handler.h"

namespace http {

struct ServerOptions {
  // How long the stop waits for requests in progress before it closes their connections.
  std::chrono::milliseconds stopTimeout{10000};
  // When set, SIGINT and SIGTERM are blocked by listen() in the calling thread (call it
  // before any other thread is started, so that every thread inherits the mask) and the
  // first of them starts the stop; later ones are ignored.
  bool watchSignals = false;
};

struct ServerState;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Closes the listener if serve() never ran. Connection threads still running hold what
  // they use themselves and end on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on addr (see openListener for the address rules). Returns the
  // resolver's or the operating system's error text when it cannot.
  platform::MaybeError listen(std::string_view addr);

  // Accepts and serves connections with `handler` until the stop, then waits up to the stop
  // time-out for open connections, closes what is left and returns. Writes nothing but the
  // plain logger's accept-error and panic lines.
  void serve(const Handler& handler);

  // Starts the stop: keep-alives off, idle connections closed, listener closed so that new
  // connections are refused. Returns at once; serve() then finishes the stop.
  void stop();

  // Returns the port the listener is bound to, or 0 when none is open.
  int port() const;

 private:
  ServerOptions options_;
  std::shared_ptr<ServerState> state_;
  int signalFd_ = -1;  // SIGINT and SIGTERM, when watched
  int wakeFd_ = -1;    // ends the signal watcher when serving is over
};

// Returns the delay after a temporary accept failure, given the delay used after the
// previous consecutive failure (zero for the first): 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// Returns a delay as the accept-error line writes it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds delay);

}  // namespace http
