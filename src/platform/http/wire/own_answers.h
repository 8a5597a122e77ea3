// The server's own answers: to requests it cannot read (400, 431, 501), to unmet
// expectations (417), to "OPTIONS *", and to a handler short of descriptors or memory (503);
// and the choice, for every request read, of who answers it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/api/request.h"
#include "platform/http/wire/message_sink.h"
#include "platform/http/wire/request_reader.h"
#include "platform/http/wire/response.h"

namespace http {

// Sends the complete answer (status line, headers, body) to a request that could not be
// read, as one message after which the connection closes. result.outcome is a failure.
void answerUnreadable(MessageSink& out, const ReadResult& result, std::string_view date);

// Who fills the answer to a request that has been read.
enum class AnsweredBy { handler, server };
// Starts `response` for req, sent through out, and answers there what the server answers
// itself: an unmet expectation (417, closing) and "OPTIONS *" (200, empty). Either way the
// caller then finish()es it, after running the handler when it returns handler.
// reader: where req was read, which tells whether body bytes are still to come.
AnsweredBy startAnswer(Response& response, MessageSink& out, const Request& req,
                       const RequestReader& reader);

// Returns the complete answer for a handler that could not open what it needed for lack
// of descriptors or memory: 503 with "Retry-After: 1", so that a client or a balancer tries
// again; without its body for a HEAD request. The connection is to be closed after it.
std::string unavailableAnswer(std::string_view date, bool headOnly);

}  // namespace http
