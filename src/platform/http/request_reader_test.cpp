// Request-target forms and their decoding, and Connection-style token lists.
#include "platform/http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace http
