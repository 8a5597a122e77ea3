/*
 * Sends hand-built requests straight to a Router and inspects what a recording writer collected,
 * with no network or request parser involved. The fixture installs one handler under "/", which
 * every canonical path begins with, so a path absent from seenPaths was answered by the router
 * itself. One test covers the redirects, one the paths that pass through, and the last builds its
 * own router to check route order and the 404 answer.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_writer.h"

namespace {

using FakeWriter = testsupport::RecordingWriter;

// The path is given as already decoded, as the router expects it: "/a b", not "/a%20b". The form
// keeps its default, and tests that need another one set it afterwards.
http::Request originRequest(std::string method, std::string path, bool hasQuery = false,
                            std::string rawQuery = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.hasQuery = hasQuery;
  r.rawQuery = std::move(rawQuery);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The handler captures this, so it is valid only as long as the fixture object, which also
    // owns the router.
    router.handlePrefix("/", [this](http::ResponseWriter& w, const http::Request& r) {
      seenPaths.push_back(r.path);
      w.write("handled");
    });
  }

  // A new writer for each request keeps status, headers and body of one case out of the next.
  FakeWriter serve(const http::Request& r) {
    FakeWriter w;
    router(w, r);
    return w;
  }

  router::Router router;
  std::vector<std::string> seenPaths;
};

// The query must survive byte for byte, so "%zz" and "/../" inside it stay as they are, and an
// empty query still leaves its "?". The two byte-set cases start with "//" only to be
// non-canonical: without a redirect there would be no Location to show the encoding.
TEST_F(RouterTest, RedirectsEveryNonCanonicalPath) {
  auto absolute = originRequest("GET", "/a/../b", true, "q=1");
  absolute.form = http::TargetForm::absolute;
  absolute.scheme = "http";
  absolute.host = "example.com:8080";
  // An empty path cleans to "/", which differs from it, so even a target naming just a host is
  // redirected.
  auto absoluteWithoutPath = originRequest("GET", "");
  absoluteWithoutPath.form = http::TargetForm::absolute;
  absoluteWithoutPath.scheme = "http";
  absoluteWithoutPath.host = "example.com";
  auto connect = originRequest("CONNECT", "");
  connect.form = http::TargetForm::authority;
  connect.host = "example.com:443";
  // "*" gains a leading slash and its star is then encoded, which gives "/%2A".
  auto asterisk = originRequest("GET", "*");
  asterisk.form = http::TargetForm::asterisk;

  const struct {
    const char* name;
    http::Request request;
    std::string location;
  } cases[] = {
      {"dot-dot with query", originRequest("GET", "/a/../index.html", true, "x=1"),
       "/index.html?x=1"},
      {"double slash", originRequest("GET", "/assets//app.js"), "/assets/app.js"},
      {"trailing dot", originRequest("GET", "/docs/."), "/docs"},
      {"trailing dot slash", originRequest("GET", "/docs/./"), "/docs/"},
      {"above the root", originRequest("GET", "/.."), "/"},
      {"trailing slashes", originRequest("GET", "/a//"), "/a/"},
      {"decoded /%2e%2e/x", originRequest("GET", "/../x"), "/x"},
      {"decoded /a%20b/./c", originRequest("GET", "/a b/./c"), "/a%20b/c"},
      {"empty query kept", originRequest("GET", "/a/./b", true, ""), "/a/b?"},
      {"query exactly as received", originRequest("GET", "//x", true, "a=%zz b&c=/../"),
       "/x?a=%zz b&c=/../"},
      {"no leading slash", originRequest("GET", "x"), "/x"},
      {"absolute form", absolute, "http://example.com:8080/b?q=1"},
      {"absolute form without path", absoluteWithoutPath, "http://example.com/"},
      {"connect host:port", connect, "//example.com:443/"},
      {"asterisk", asterisk, "/%2A"},
      {"bytes outside the kept set",
       originRequest("GET", "//\xC3\xBC?#%\"<>\\^`{|}\x01\x7F[]!'()*"),
       "/%C3%BC%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D%01%7F%5B%5D%21%27%28%29%2A"},
      {"kept set untouched", originRequest("GET", "//AZaz09-._~$&+,:;=@/"), "/AZaz09-._~$&+,:;=@/"},
      {"head", originRequest("HEAD", "/a/.."), "/"},
      {"post", originRequest("POST", "/a/.."), "/"},
  };
  for (const auto& c : cases) {
    const FakeWriter w = serve(c.request);
    EXPECT_EQ(w.status, 301) << c.name;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.name;
    // Location has to be the only header, so the redirect announces no content type or other
    // field.
    EXPECT_EQ(w.headers.fields().size(), 1u) << c.name;
    EXPECT_EQ(w.body, "") << c.name;
  }
  EXPECT_TRUE(seenPaths.empty()) << "a redirected request never reaches the handler";
}

// The handler writes a body but sets no status or header, so a status other than 0 or any header
// here would come from the router. The methods include an invented one because routing looks at
// the path alone.
TEST_F(RouterTest, CanonicalPathsReachTheHandlerUnchanged) {
  const struct {
    std::string method;
    std::string path;
  } cases[] = {
      {"GET", "/"},          {"GET", "/docs/"},         {"GET", "/docs"},    {"GET", "/a b"},
      {"GET", "/.hidden"},   {"GET", "/css\\site.css"}, {"POST", "/app.js"}, {"PUT", "/app.js"},
      {"DELETE", "/app.js"}, {"HEAD", "/app.js"},       {"BREW", "/pot/"},   {"OPTIONS", "/"},
  };
  for (const auto& c : cases) {
    // seenPaths lives as long as the fixture; once cleared, the comparison below also proves that
    // the handler ran exactly once.
    seenPaths.clear();
    const FakeWriter w = serve(originRequest(c.method, c.path, true, "x=1"));
    EXPECT_EQ(seenPaths, std::vector<std::string>{c.path}) << c.method << " " << c.path;
    EXPECT_EQ(w.status, 0) << c.path;
    EXPECT_EQ(w.body, "handled") << c.path;
    EXPECT_TRUE(w.headers.empty()) << c.path;
  }
}

// "/docs/a" begins with both prefixes, so only the order of adding decides. The handlers append to
// called, so running both would show as "docsany".
TEST(Router, FirstMatchingPrefixWinsAndNoMatchIsNotFound) {
  router::Router router;
  std::string called;
  router.handlePrefix("/docs/",
                      [&](http::ResponseWriter&, const http::Request&) { called += "docs"; });
  router.handlePrefix("/docs",
                      [&](http::ResponseWriter&, const http::Request&) { called += "any"; });

  FakeWriter docs;
  router(docs, originRequest("GET", "/docs/a"));
  EXPECT_EQ(called, "docs");

  called.clear();
  FakeWriter other;
  // "/other" is canonical and matches neither prefix, so it gets the 404 and not a redirect.
  router(other, originRequest("GET", "/other"));
  EXPECT_EQ(called, "");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "");
  EXPECT_TRUE(other.headers.empty());
}

}  // namespace
