// The server's own answers: to requests it cannot read (400, 431, 501), to unmet
// expectations (417), to a handler short of descriptors or memory (503), and the check for
// "OPTIONS *", which it answers without routing.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/api/request.h"
#include "platform/http/wire/request_reader.h"

namespace http {

// Returns the complete answer (status line, headers, body) to a request that could not be
// read; the connection is to be closed after it. result.outcome is a failure.
std::string readFailureAnswer(const ReadResult& result, std::string_view date);

// Returns the complete answer for a handler that could not open what it needed for lack
// of descriptors or memory: 503 with "Retry-After: 1", so that a client or a balancer tries
// again; without its body for a HEAD request. The connection is to be closed after it.
std::string unavailableAnswer(std::string_view date, bool headOnly);

// Returns false when an Expect field holds anything but "100-continue"; sets
// continueExpected when one holds that.
bool expectationsMet(const Request& req, bool& continueExpected);

// Returns true iff the request is "OPTIONS *", which the server answers itself.
bool isServerOptions(const Request& req);

}  // namespace http
