// The texts of the server's own answers.
#include "platform/http/own_answers.h"

#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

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
  std::string answer("HTTP/1.1 ");
  answer.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  answer.append("Connection: close\r\nDate: ").append(date).append("\r\n\r\n");
  return answer.append(body);
}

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

}  // namespace http
