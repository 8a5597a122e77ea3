// The test support's port choice and its test of who listens on a port.
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

// A listening socket on the loopback address of `family`, on a port the kernel picks.
struct Listener {
  // The zeroed address leaves the port at 0, which asks the kernel to pick one; getsockname then
  // reads back the choice.
  explicit Listener(int family) : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    // Failure is recorded rather than thrown, so the test can assert on it, for instance where
    // IPv6 is unavailable.
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 1) == 0;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() { close(fd); }
  int fd;
  bool bound = false;
  int port = 0;
};

TEST(TestSupportPorts, FreePortsLieOutsideTheEphemeralRange) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // Without this check an unreadable file would leave both bounds at 0, and every positive port
  // would pass as above the range.
  ASSERT_GT(high, 0);
  for (int i = 0; i < 100; ++i) {
    const int port = testsupport::freePort();
    EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
  }
}

TEST(TestSupportPorts, AListenerIsFoundUnderTheProcessThatHoldsItOnly) {
  testsupport::TempDir dir;
  // This process shares the test's network namespace, so the listener shows up in its tcp tables
  // too; only its descriptors tell the two apart.
  testsupport::Child other("/bin/sleep", {"60"}, dir.path());
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int port;
    {
      Listener listener(family);
      ASSERT_TRUE(listener.bound);
      port = listener.port;
      EXPECT_TRUE(testsupport::listensOn(getpid(), port));
      EXPECT_FALSE(testsupport::listensOn(other.pid(), port));
      // The neighbouring port shows that the number is compared, not just the presence of a
      // listener; 65535 switches to 1024 to stay valid.
      EXPECT_FALSE(testsupport::listensOn(getpid(), port == 65535 ? 1024 : port + 1));
    }
    // Leaving the inner scope closed the listener, so the same port must no longer match.
    EXPECT_FALSE(testsupport::listensOn(getpid(), port));
  }
}

}  // namespace
