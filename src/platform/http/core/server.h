// The HTTP/1.0 and HTTP/1.1 server: listens on one address, serves every connection on one
// of its event loops (one per CPU the process may run on), completes responses, and stops
// in order.
//
// The stop, step by step (what changes, who changes it, when):
//   state or flag             set by                              when
//   stop phase closingIdle    stop() / the signal (serve thread)  the first SIGINT, SIGTERM or
//                             / a loop                            stop(); an accept failure
//                                                                 that is not passing
//   keep-alive switch off     the same call as above              with it, except after an
//                                                                 accept failure
//   listener refuses          the same call (shutdown(2))         at once
//   loops stop accepting      each loop                           when it sees the phase
//   new and idle connections  each loop, for its own              when it sees the phase;
//     closed                                                      later ones as they go idle
//   loop reported empty       each loop, once                     its last connection closed
//   stop phase closingAll     serve()                             every loop empty, or the
//                                                                 stop time-out
//   connections shut down     serve(), through each loop          the time-out: whatever
//                                                                 their request is doing;
//                                                                 a reset for a response
//                                                                 partly out
//   loops end                 each loop                           it sees closingAll
// serve() returns after closingAll: at once at the time-out (loops still busy in a handler
// end on their own), otherwise once every loop has ended. The stop writes nothing.
//
// Usage: Server server({.stopTimeout = 10s, .watchSignals = true});
//        if (auto e = server.listen(addr)) ...;  if (auto e = server.serve(handler)) ...;
// serve() blocks the calling thread until the stop is complete. stop() may be called from
// any thread, any number of times; only the first call acts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fd/descriptor.h"
#include "platform/http/api/handler.h"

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
  // Closes the listener if serve() never ran. Loops still busy hold what they use
  // themselves and end on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on addr (see openListener for the address rules) and makes the
  // loops. Returns the resolver's or the operating system's error text when it cannot.
  platform::MaybeError listen(std::string_view addr);

  // Accepts and serves connections with `handler` until the stop, then waits up to the stop
  // time-out for open connections, closes what is left and returns. Writes nothing but the
  // plain logger's accept-error and panic lines. Returns the error when serving ended because
  // accepting failed for good (its line is out by then), nothing after a stop.
  platform::MaybeError serve(const Handler& handler);

  // Starts the stop: keep-alives off, idle connections closed, listener shut so that new
  // connections are refused. Returns at once; serve() then finishes the stop.
  void stop();

  // Returns the port the listener is bound to, or 0 when none is open.
  int port() const;

 private:
  ServerOptions options_;
  std::shared_ptr<ServerState> state_;
  platform::Descriptor signalFd_;  // SIGINT and SIGTERM, when watched
};

}  // namespace http
