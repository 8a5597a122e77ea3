// Clients that vanish: a reset in the middle of a large response, half-closed sockets,
// connections closed before sending anything. The server neither crashes nor keeps a
// thread or a descriptor of any of them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "fault_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kPage = "<!doctype html><p>page</p>";
constexpr std::size_t kLargeSize = 8 << 20;

struct Vanishing {
  const char* name;
  int times;
  std::function<void(int port)> client;
};

// Reads at least n bytes (or until the connection ends); returns how many came.
std::size_t readSome(int fd, std::size_t n) {
  fault::setReceiveTimeout(fd, 30s);
  std::size_t got = 0;
  char buffer[16384];
  while (got < n) {
    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

const Vanishing kCases[] = {
    {"reset in the middle of a large response", 40,
     [](int port) {
       int fd = testsupport::connectTo(port);
       testsupport::sendAll(fd, fault::get("/large.bin"));
       readSome(fd, 1 << 20);
       fault::resetAndClose(fd);
     }},
    {"reset right after the request", 100,
     [](int port) {
       int fd = testsupport::connectTo(port);
       testsupport::sendAll(fd, fault::get("/large.bin"));
       fault::resetAndClose(fd);
     }},
    {"half-closed after a whole request", 100,
     [](int port) {
       int fd = testsupport::connectTo(port);
       testsupport::sendAll(fd, fault::get("/"));
       shutdown(fd, SHUT_WR);
       std::string pending;
       auto r = testsupport::readResponse(fd, pending, false, 20s);
       EXPECT_EQ(r.body, kPage);
       EXPECT_EQ(testsupport::readUntilClose(fd, 20s), "");
       close(fd);
     }},
    {"half-closed in the middle of a header", 100,
     [](int port) {
       int fd = testsupport::connectTo(port);
       testsupport::sendAll(fd, "GET / HTTP/1.1\r\nHo");
       shutdown(fd, SHUT_WR);
       EXPECT_EQ(testsupport::readUntilClose(fd, 20s), "");
       close(fd);
     }},
    {"closed before sending anything", 200, [](int port) { close(testsupport::connectTo(port)); }},
    {"reset before sending anything", 200,
     [](int port) { fault::resetAndClose(testsupport::connectTo(port)); }},
};

TEST(FaultVanish, VanishingClientsLeaveNoThreadAndNoDescriptorBehind) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", kPage);
  dir.write("frontend/dist/large.bin", std::string(kLargeSize, '\x01'));
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  // The first request builds the box's directory set; count after it, once it is idle.
  ASSERT_EQ(testsupport::request(sunny.port(), fault::get("/", true)).body, kPage);
  auto idleThreads = [&] { return sunny.threads(); };
  auto openFds = [&] { return sunny.openDescriptors(); };
  int threads = fault::settledCount(idleThreads);
  int descriptors = fault::settledCount(openFds);

  for (const Vanishing& c : kCases) {
    for (int i = 0; i < c.times; ++i) c.client(sunny.port());
    // A closing connection lingers up to a second; the limit is generous for loaded hosts.
    EXPECT_EQ(fault::waitForCount(idleThreads, threads, 30s), threads) << c.name;
    EXPECT_EQ(fault::waitForCount(openFds, descriptors, 30s), descriptors) << c.name;
    ASSERT_TRUE(sunny.running()) << c.name << "\n" << sunny.child().stderrText();
    EXPECT_EQ(testsupport::request(sunny.port(), fault::get("/", true)).body, kPage) << c.name;
  }
  std::cout << "baseline kept: " << threads << " threads, " << descriptors << " descriptors\n";
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace
