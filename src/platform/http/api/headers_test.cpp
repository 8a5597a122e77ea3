// Header field sets: order, case-insensitive names, replacement and reuse after clear().
#include "platform/http/api/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

std::vector<std::string> listed(const Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers.fields()) out.push_back(name + "=" + value);
  return out;
}

TEST(HttpHeaders, SetReplacesEveryFieldOfTheNameAndKeepsTheOthersInOrder) {
  Headers headers;
  headers.add("Accept", "a");
  headers.add("X-Twice", "1");
  headers.add("Host", "h");
  headers.add("x-twice", "2");
  EXPECT_EQ(headers.get("X-TWICE"), "1");
  headers.set("X-Twice", "3");
  EXPECT_EQ(listed(headers), (std::vector<std::string>{"Accept=a", "Host=h", "X-Twice=3"}));
  EXPECT_TRUE(headers.has("host"));
  EXPECT_FALSE(headers.has("Hos"));
  EXPECT_EQ(headers.get("Missing"), "");
}

TEST(HttpHeaders, ClearedSetShowsOnlyWhatIsAddedAfterwards) {
  Headers headers;
  for (const char* name : {"A", "B", "C"}) headers.add(name, "old");
  headers.clear();
  EXPECT_TRUE(headers.empty());
  EXPECT_FALSE(headers.has("B"));
  headers.add("B", "new");
  EXPECT_EQ(listed(headers), std::vector<std::string>{"B=new"});
  headers.set("C", "x");
  EXPECT_EQ(listed(headers), (std::vector<std::string>{"B=new", "C=x"}));
}

}  // namespace
}  // namespace http
