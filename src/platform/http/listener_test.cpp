// Listen address rules, the backlog, and opening listeners on loopback addresses.
#include "platform/http/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace http {
namespace {

TEST(HttpListener, AddressesSplitIntoHostAndPort) {
  struct Case {
    std::string addr;
    bool ok;
    HostPort split;
  };
  const std::vector<Case> cases = {
      {":http", true, {"", "http"}},
      {"0.0.0.0:8080", true, {"0.0.0.0", "8080"}},
      {"[::1]:80", true, {"::1", "80"}},
      {"localhost:", true, {"localhost", "0"}},
      {"[]:80", true, {"", "80"}},
      {"8080", false, {}},
      {"::1:80", false, {}},
      {"[::1:80", false, {}},
      {"a]:80", false, {}},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.addr);
    ASSERT_EQ(split.ok(), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(*split, c.split) << c.addr;
    }
  }
  EXPECT_EQ(splitHostPort("8080").error().message(), "address 8080: missing port in address");
}

TEST(HttpListener, BacklogComesFromTheSystemMaximum) {
  struct Case {
    const char* content;
    int backlog;
  };
  // 100000 is cut to the 65535 limit; text without a number and an empty file fall back to 128, as
  // 0 does.
  const std::vector<Case> cases = {
      {"4096\n", 4096}, {"0\n", 128}, {"100000\n", 65535}, {"junk", 128}, {"", 128}};
  std::string path = ::testing::TempDir() + "somaxconn";
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which writes the row out and
    // closes the file before listenBacklog opens it. Opening truncates, so nothing of the previous
    // row remains.
    std::ofstream(path) << c.content;
    EXPECT_EQ(listenBacklog(path.c_str()), c.backlog) << c.content;
  }
  EXPECT_EQ(listenBacklog("/nonexistent/somaxconn"), 128);
}

// Tells which port the kernel picked for a listener opened on port 0. The storage has room for
// either family, and the family decides which structure the port is read from, in network byte
// order.
int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

int boundFamily(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family;
}

TEST(HttpListener, OpensOnLiteralsAndNamesAndReportsFailures) {
  for (const char* addr : {"127.0.0.1:0", "localhost:0", ":0"}) {
    auto listener = openListener(addr);
    ASSERT_TRUE(listener) << addr << ": " << listener.error().message();
    EXPECT_GT(boundPort(*listener), 0);
    // A host name binds its first IPv4 address; no host means every interface.
    EXPECT_EQ(boundFamily(*listener), std::string(addr) == ":0" ? AF_INET6 : AF_INET) << addr;
    ::close(*listener);
  }
  auto taken = openListener("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto again = openListener("127.0.0.1:" + std::to_string(boundPort(*taken)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Address already in use");
  ::close(*taken);
  EXPECT_FALSE(openListener("no-such-host.invalid:80"));
  EXPECT_FALSE(openListener("127.0.0.1:no-such-service"));
}

}  // namespace
}  // namespace http
