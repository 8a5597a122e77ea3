// Route matching on the decoded path, and the redirect of paths that are not canonical.
#include "platform/router/router.h"

#include <utility>

#include "platform/path/path.h"

namespace router {
namespace {

constexpr int kMovedPermanently = 301;
constexpr int kNotFound = 404;

// "%", "?" and "#" are not kept. Left bare in a redirect, they would read as an escape, a query or
// a fragment instead of as part of the path.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      // The unsigned value matters for bytes from 0x80 up: 0xC3 gives the indexes 12 and 3, hence
      // "%C3", where a negative char would index before the table.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// The request target with its path replaced by cleanPath.
std::string redirectTarget(const http::Request& r, std::string_view cleanPath) {
  std::string target;
  if (r.form == http::TargetForm::absolute) {
    target.append(r.scheme).append("://").append(r.host);
  } else if (r.form == http::TargetForm::authority) {
    target.append("//").append(r.host);
  }
  appendEncodedPath(target, cleanPath);
  if (r.hasQuery) target.append("?").append(r.rawQuery);
  return target;
}

}  // namespace

void Router::handlePrefix(std::string prefix, http::Handler handler) {
  routes_.push_back({std::move(prefix), std::move(handler)});
}

void Router::operator()(http::ResponseWriter& w, const http::Request& r) const {
  const std::string cleanPath = platform::path::cleanRooted(r.path);
  // A cleaned path cleans to itself, so a client that follows the redirect with that path is not
  // redirected again. Past this check r.path begins with "/".
  if (cleanPath != r.path) {
    w.header().set("Location", redirectTarget(r, cleanPath));
    w.setStatus(kMovedPermanently);
    return;
  }
  // The test is a plain string prefix: "/docs" also takes "/docsets", and a longer prefix has to
  // be added before a shorter one that covers it.
  for (const Route& route : routes_) {
    if (r.path.starts_with(route.prefix)) {
      route.handler(w, r);
      return;
    }
  }
  w.setStatus(kNotFound);
}

}  // namespace router
