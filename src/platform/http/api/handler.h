// The seam between the HTTP server and whatever answers requests: Handler, over Request and
// ResponseWriter.
//
// The server parses a request into a Request, hands it with a ResponseWriter to one Handler
// on the thread of the connection's event loop, and completes the response (status line,
// Date, Content-Type, framing, persistence) when the handler returns. A Handler may run on
// many loop threads at once, and holds up its loop while it runs; a Request and its
// ResponseWriter belong to one thread only, and last only until the handler returns (the
// request's header fields view the bytes its connection received). The request's turn lasts
// until the loop has answered every request of that turn.
#pragma once

#include <functional>

#include "platform/http/api/request.h"
#include "platform/http/api/response_writer.h"

namespace http {

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
