// Received header fields: lookups by name without case, trimmed values, order, token lists.
#include "platform/http/api/request_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

constexpr std::string_view kLines =
    "Host: example.com:8080\r\n"
    "Hostname: other\r\n"
    "X-Padded: \t a  b \t\r\n"
    "X-Empty:\r\n"
    "x-twice: 1\r\n"
    "Connection: Upgrade ,  KEEP-ALIVE\r\n"
    "X-TWICE:2\r\n"
    "connection: te\r\n"
    "X-Not-Connection: close\r\n";

TEST(HttpRequestHeaders, FieldsAreFoundByTheirWholeNameWithoutCase) {
  RequestHeaders headers;
  headers.assign(kLines);
  const struct {
    std::string_view name;
    bool present;
    std::string_view value;
  } cases[] = {
      {"Host", true, "example.com:8080"},  // the first ":" ends the name
      {"HOSTNAME", true, "other"},
      {"Hos", false, ""},
      {"Hostnames", false, ""},
      {"X-Padded", true, "a  b"},  // spaces and tabs go at either end only
      {"x-empty", true, ""},
      {"X-Twice", true, "1"},  // the first of its name
      {"Missing", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers.has(c.name), c.present) << c.name;
    EXPECT_EQ(headers.get(c.name), c.value) << c.name;
  }
  std::vector<std::string_view> twice;
  for (std::string_view value : headers.values("X-TWICE")) twice.push_back(value);
  EXPECT_EQ(twice, (std::vector<std::string_view>{"1", "2"}));
}

TEST(HttpRequestHeaders, TokenListsMatchWholeTokensWithoutCase) {
  RequestHeaders headers;
  headers.assign(kLines);
  EXPECT_TRUE(headers.hasToken("Connection", "keep-alive"));
  EXPECT_TRUE(headers.hasToken("Connection", "upgrade"));
  EXPECT_TRUE(headers.hasToken("connection", "TE"));  // from the second field of the name
  EXPECT_FALSE(headers.hasToken("Connection", "close"));
  EXPECT_FALSE(headers.hasToken("Connection", "keep"));
}

TEST(HttpRequestHeaders, AssignedSetShowsOnlyItsOwnLines) {
  RequestHeaders headers;
  headers.assign(kLines);
  headers.assign("Accept: */*\r\n");
  EXPECT_FALSE(headers.has("Host"));
  EXPECT_EQ(headers.get("Accept"), "*/*");
  headers.clear();
  EXPECT_FALSE(headers.has("Accept"));
}

}  // namespace
}  // namespace http
