// The texts of the server's own answers.
#include "platform/http/wire/own_answers.h"

#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

namespace {

// The status line and header section of an answer of the server's own, which closes its
// connection; `fields` are further header lines, each ending in CRLF.
std::string ownAnswer(std::string_view status, std::string_view fields, std::string_view date) {
  std::string answer("HTTP/1.1 ");
  answer.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  answer.append("Connection: close\r\n").append(fields);
  return answer.append("Date: ").append(date).append("\r\n\r\n");
}

std::string readFailureAnswer(const ReadResult& result, std::string_view date) {
  std::string status;
  std::string body;
  switch (result.outcome) {
    case ReadOutcome::tooLarge:
      status = body = "431 Request Header Fields Too Large";
      break;
    case ReadOutcome::unsupportedTransferCoding:
      status = "501 Not Implemented";
      body = "Unsupported transfer encoding";
      break;
    default:
      status = "400 Bad Request";
      if (!result.reason.empty()) status.append(": ").append(result.reason);
      body = status;
      break;
  }
  return ownAnswer(status, {}, date).append(body);
}

// Returns false when an Expect field holds anything but "100-continue"; sets
// continueExpected when one holds that.
bool expectationsMet(const Request& req, bool& continueExpected) {
  continueExpected = false;
  for (std::string_view expectation : req.headers.values("Expect")) {
    if (!equalFold(expectation, "100-continue")) return false;
    continueExpected = true;
  }
  return true;
}

bool isServerOptions(const Request& req) {
  return req.form == TargetForm::asterisk && req.method == "OPTIONS";
}

}  // namespace

void answerUnreadable(MessageSink& out, const ReadResult& result, std::string_view date) {
  out.beginMessage();
  out.send(readFailureAnswer(result, date), {}, {}, {}, true);
  out.endMessage();
}

AnsweredBy startAnswer(Response& response, MessageSink& out, const Request& req,
                       const RequestReader& reader) {
  bool continueExpected = false;
  if (!expectationsMet(req, continueExpected)) {
    response.start(out, req, Response::Persistence::closesAndSays);
    response.setStatus(417);
    return AnsweredBy::server;
  }
  // A client that waits for "100 Continue" before sending its body would wait for ever
  // on a persistent connection: such a connection closes after its response instead.
  response.start(out, req,
                 continueExpected && reader.bodyPending() ? Response::Persistence::closes
                                                          : Response::Persistence::asAsked);
  return isServerOptions(req) ? AnsweredBy::server : AnsweredBy::handler;
}

std::string unavailableAnswer(std::string_view date, bool headOnly) {
  constexpr std::string_view kStatus = "503 Service Unavailable";
  std::string answer = ownAnswer(kStatus, "Retry-After: 1\r\n", date);
  return headOnly ? answer : answer.append(kStatus);
}

}  // namespace http
