// Request: a parsed HTTP/1.x request as the server hands it to a handler. A Request belongs
// to one thread and lasts only until the handler returns (its header fields view the bytes
// its connection received).
#pragma once

#include <string>

#include "platform/http/api/request_headers.h"
#include "platform/http/api/turn.h"

namespace http {

// How the request target was written (RFC 9112 section 3.2).
enum class TargetForm { origin, absolute, authority, asterisk };

struct Request {
  std::string method;  // the method token as received, e.g. "GET"
  std::string target;  // the request target exactly as received
  TargetForm form = TargetForm::origin;
  std::string scheme;     // absolute form only, e.g. "http"
  std::string host;       // absolute form: the authority; authority form: host:port
  std::string path;       // the path part of the target, percent-decoded; may be empty
  bool hasQuery = false;  // true iff the target held a "?"
  std::string rawQuery;   // the text after the first "?", exactly as received
  int versionMajor = 1;   // HTTP/1.x
  int versionMinor = 1;
  RequestHeaders headers;  // views the bytes the request arrived in
  std::string remoteAddr;  // the peer as "ip:port"
  // The loop turn that read the request, where handlers keep what the turn's requests share
  // until it ends; null for a request that no loop read.
  Turn* turn = nullptr;
};

}  // namespace http
