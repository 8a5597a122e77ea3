// Request-target forms and their decoding, Connection-style token lists, and reading
// requests one after another from a connection.
#include "platform/http/request_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

struct TargetCase {
  std::string method;
  std::string target;
  bool valid;
  TargetForm form;
  std::string scheme;
  std::string host;
  std::string path;
  bool hasQuery;
  std::string rawQuery;
};

TEST(HttpTarget, FormsAreRecognisedAndPathsDecoded) {
  using F = TargetForm;
  const std::vector<TargetCase> cases = {
      {"GET", "/", true, F::origin, "", "", "/", false, ""},
      {"GET", "/a%20b/%2e%2e/x", true, F::origin, "", "", "/a b/../x", false, ""},
      {"GET", "/a/./b?", true, F::origin, "", "", "/a/./b", true, ""},
      {"GET", "/p?q=%41&r=?s", true, F::origin, "", "", "/p", true, "q=%41&r=?s"},
      {"GET", "/%2F%3f", true, F::origin, "", "", "//?", false, ""},
      {"GET", "*", true, F::asterisk, "", "", "*", false, ""},
      {"OPTIONS", "*", true, F::asterisk, "", "", "*", false, ""},
      {"GET", "http://example.com:8080/a%20b?x", true, F::absolute, "http", "example.com:8080",
       "/a b", true, "x"},
      {"GET", "HTTP://h", true, F::absolute, "HTTP", "h", "", false, ""},
      {"GET", "http://h?q", true, F::absolute, "http", "h", "", true, "q"},
      {"CONNECT", "example.com:443", true, F::authority, "", "example.com:443", "", false, ""},
      {"GET", "example.com:443", false, F::origin, "", "", "", false, ""},
      {"GET", "a/b", false, F::origin, "", "", "", false, ""},
      {"GET", "/%", false, F::origin, "", "", "", false, ""},
      {"GET", "/%4", false, F::origin, "", "", "", false, ""},
      {"GET", "/%g0", false, F::origin, "", "", "", false, ""},
      {"GET", "1http://h/", false, F::origin, "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    ASSERT_EQ(parseTarget(req), c.valid) << c.target;
    if (!c.valid) continue;
    EXPECT_EQ(req.form, c.form) << c.target;
    EXPECT_EQ(req.scheme, c.scheme) << c.target;
    EXPECT_EQ(req.host, c.host) << c.target;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(req.rawQuery, c.rawQuery) << c.target;
  }
}

TEST(HttpTarget, TokenListsMatchWholeTokensWithoutCase) {
  Headers headers;
  headers.add("Connection", "Upgrade ,  KEEP-ALIVE");
  headers.add("connection", "te");
  headers.add("X", "close");
  EXPECT_TRUE(headerHasToken(headers, "Connection", "keep-alive"));
  EXPECT_TRUE(headerHasToken(headers, "Connection", "upgrade"));
  EXPECT_TRUE(headerHasToken(headers, "Connection", "TE"));
  EXPECT_FALSE(headerHasToken(headers, "Connection", "close"));
  EXPECT_FALSE(headerHasToken(headers, "Connection", "keep"));
}

TEST(HttpReader, LargeHeaderSectionsGrowTheBufferAndLaterRequestsStillParse) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const std::string large(300000, 'v');
  const std::vector<std::string> values = {large, "small", large + "w", "last"};
  std::thread client([&] {
    std::string pipelined;
    for (const std::string& value : values) {
      pipelined += "GET /x HTTP/1.1\r\nHost: a\r\nX-Value: " + value + "\r\n\r\n";
    }
    for (std::size_t sent = 0; sent < pipelined.size();) {
      ssize_t n = ::send(ends[1], pipelined.data() + sent, pipelined.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  RequestReader reader(ends[0]);
  Request req;
  for (const std::string& value : values) {
    ASSERT_EQ(reader.readHeader(req).outcome, ReadOutcome::ok) << value.substr(0, 10);
    EXPECT_EQ(req.headers.get("X-Value"), value);
    EXPECT_TRUE(reader.discardBody());
  }
  EXPECT_EQ(reader.readHeader(req).outcome, ReadOutcome::closed);
  client.join();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace http
