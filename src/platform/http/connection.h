// The life of one connection on its own thread: read a request, answer it (the server's
// own answers or the handler's response, completed), and go on while it persists.
#pragma once

#include <atomic>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/tracker.h"

namespace http {

// What every connection thread shares with the server.
struct ConnectionContext {
  Handler handler;  // set before the first connection; read only after
  ConnectionTracker tracker;
  std::atomic<bool> keepAlives{true};  // switched off once by the stop
};

// Serves the connection until it ends, then removes it from the tracker and closes fd.
// Never throws: a failure escaping the handler is logged as a panic and closes fd.
void serveConnection(ConnectionContext& context, int fd, const std::string& peer);

}  // namespace http
