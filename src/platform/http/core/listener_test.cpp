// Listen address rules, the backlog, and opening listeners on loopback addresses.
#include "platform/http/core/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fd/descriptor.h"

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
      // A port is a decimal number up to 65535 or a service name, nothing the resolver
      // would wrap or read with a sign.
      {"127.0.0.1:65535", true, {"127.0.0.1", "65535"}},
      {"127.0.0.1:080", true, {"127.0.0.1", "080"}},
      {"127.0.0.1:http-alt", true, {"127.0.0.1", "http-alt"}},
      {"127.0.0.1:99999", false, {}},
      {"127.0.0.1:65536", false, {}},
      {"127.0.0.1:4294985304", false, {}},
      {"127.0.0.1:-1", false, {}},
      {"127.0.0.1:+80", false, {}},
      {"127.0.0.1: 80", false, {}},
      {"127.0.0.1:0x50", true, {"127.0.0.1", "0x50"}},  // a name no service has
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.addr);
    ASSERT_EQ(split.ok(), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(*split, c.split) << c.addr;
    }
  }
  EXPECT_EQ(splitHostPort("8080").error().message(), "address 8080: missing port in address");
  EXPECT_EQ(splitHostPort(":99999").error().message(), "address :99999: invalid port");
}

TEST(HttpListener, BacklogComesFromTheSystemMaximum) {
  struct Case {
    const char* content;
    int backlog;
  };
  const std::vector<Case> cases = {
      {"4096\n", 4096}, {"0\n", 128}, {"100000\n", 65535}, {"junk", 128}, {"", 128}};
  std::string path = ::testing::TempDir() + "somaxconn";
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    EXPECT_EQ(listenBacklog(path.c_str()), c.backlog) << c.content;
  }
  EXPECT_EQ(listenBacklog("/nonexistent/somaxconn"), 128);
}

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
    ASSERT_TRUE(listener.ok()) << addr << ": " << listener.error().message();
    EXPECT_GT(boundPort(listener->get()), 0);
    // A host name binds its first IPv4 address; no host means every interface.
    EXPECT_EQ(boundFamily(listener->get()), std::string(addr) == ":0" ? AF_INET6 : AF_INET) << addr;
  }
  auto taken = openListener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  auto again = openListener("127.0.0.1:" + std::to_string(boundPort(taken->get())));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Address already in use");
  EXPECT_FALSE(openListener("no-such-host.invalid:80").ok());
  for (const char* port : {"no-such-service", "99999", "65536", "4294985304", "-1", "+80", "0x50"})
    EXPECT_FALSE(openListener(std::string("127.0.0.1:") + port).ok()) << port;
}

// Returns true iff a TCP connection to the address and port can be made.
bool connects(int family, const char* ip, int port) {
  platform::Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &v4->sin_addr);
    length = sizeof *v4;
  }
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

TEST(HttpListener, AnEmptyHostTakesIpv4AndIpv6Connections) {
  auto listener = openListener(":0");
  ASSERT_TRUE(listener.ok());
  int port = boundPort(listener->get());
  EXPECT_TRUE(connects(AF_INET, "127.0.0.1", port));
  if (auto v6 = openListener("[::1]:0"); v6.ok()) {  // the machine has IPv6 loopback
    EXPECT_TRUE(connects(AF_INET6, "::1", port));
  }
  listener->reset();
  auto v4only = openListener("0.0.0.0:0");
  ASSERT_TRUE(v4only.ok());
  EXPECT_EQ(boundFamily(v4only->get()), AF_INET);
}

TEST(HttpListener, AcceptedSocketsGetKeepAliveOf180SecondsAndNoDelay) {
  auto listener = openListener("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  platform::Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  platform::Descriptor accepted(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  auto option = [&](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    ::getsockopt(accepted.get(), level, name, &value, &size);
    return value;
  };
  // The listener carries the options, so that accepting needs no call to set them.
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 180);
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
}

}  // namespace
}  // namespace http
