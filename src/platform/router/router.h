// The request router: sends each request whose decoded path is canonical to the first route
// whose path prefix it starts with, and answers any other with a permanent redirect to the
// canonical path.
//
// A Router is itself an http::Handler (http::Handler h = std::move(router);). Routes are
// added before serving begins; afterwards the router is only read, so one router may answer
// on many event-loop threads at once.
#pragma once

#include <string>
#include <vector>

#include "platform/http/api/handler.h"

namespace router {

class Router {
 public:
  // Adds a route for every decoded path that begins with prefix. Routes are tried in the
  // order they were added.
  void handlePrefix(std::string prefix, http::Handler handler);

  // Answers one request, whatever its method. When the decoded path differs from its
  // cleaned form (platform::path::cleanRooted), sets status 301 and "Location" to the
  // request target with the cleaned path in place of its own, writes no body and calls no
  // handler. That target keeps "scheme://host" of an absolute-form target and gets
  // "//host:port" for an authority-form (CONNECT) one; its path is percent-encoded (letters,
  // digits and - . _ ~ $ & + , / : ; = @ as they are, every other byte as "%" and two
  // upper-case hex digits); "?" and the raw query follow exactly as received when the
  // target held a "?". Otherwise calls the handler of the first matching route with the
  // request unchanged; with no match, sets status 404 and writes no body.
  void operator()(http::ResponseWriter& w, const http::Request& r) const;

 private:
  struct Route {
    std::string prefix;
    http::Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace router
