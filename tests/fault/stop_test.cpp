// Stop under load: SIGTERM while 200 clients are in the middle of their responses. Every
// response that had begun completes whole, new connections are refused, and the process
// exits with status 0 within the stop time-out. A connection whose response is complete
// does not hold the stop, even while its declared request body is still to come; one whose
// response is still going out at the time-out ends with a reset.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <optional>
#include <thread>

#include "fault_server.h"
#include "large_body.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr auto kStopTimeout = 10s;

TEST(FaultStop, SigtermWhileTwoHundredResponsesAreUnderWayLetsEachFinishWhole) {
  fault::raiseDescriptorLimit();
  testsupport::TempDir dir;
  const std::size_t size = fault::largerThanSocketBuffers();
  dir.write("frontend/dist/large.txt", fault::patternBody(size));
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  std::latch begun(kClients);
  std::atomic<bool> released{false};
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // A small window and no reads until released: the server stays inside its send.
      int fd = fault::connectSlowReader(sunny.port(), 16384);
      std::optional<std::string> rest;
      if (fd >= 0 && testsupport::sendAll(fd, fault::get("/large.txt")))
        rest = fault::readChunkedHead(fd);
      begun.count_down();
      if (rest) {
        released.wait(false);
        fault::ChunkedCheck check(size);
        if (check.feed(*rest)) fault::readChunkedRest(fd, check);
        if (check.whole()) ++whole;
      }
      if (fd >= 0) close(fd);
    });
  }
  begun.wait();
  auto signalledAt = Clock::now();
  sunny.child().signal(SIGTERM);

  // The listener closes at once; connection attempts are refused from then on.
  bool refused = false;
  while (!refused && Clock::now() - signalledAt < 60s) {
    int fd = testsupport::connectTo(sunny.port());
    refused = fd < 0;
    if (fd >= 0) {
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(refused);
  // The stop waits for the responses under way: the process is still there once the
  // listener has gone, and as each body is larger than the kernel buffers, a client reads it
  // whole only from a process that is still sending.
  EXPECT_TRUE(sunny.running());
  released = true;
  released.notify_all();
  for (auto& t : clients) t.join();
  auto read = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  int status = sunny.child().wait(kStopTimeout + 10s);
  auto stopped = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  std::cout << "stop under load: " << whole << " of " << kClients << " responses whole " << read
            << " s after the signal, exit after " << stopped << " s\n";
  EXPECT_EQ(whole, kClients);
  EXPECT_EQ(status, 0) << sunny.child().stderrText();
  EXPECT_LT(testsupport::connectTo(sunny.port()), 0);
}

// Clients that stop reading keep their responses going out past the stop's time-out. An
// HTTP/1.0 body has no length, so only a reset tells its client that it was cut.
TEST(FaultStop, ResponsesStillGoingOutAtTheTimeOutEndWithAReset) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/large.txt", fault::patternBody(fault::largerThanSocketBuffers()));
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  std::vector<int> clients;
  for (const char* version : {"1.0", "1.1"}) {
    const int fd = fault::connectSlowReader(sunny.port(), 16384);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(testsupport::sendAll(
        fd, std::string("GET /large.txt HTTP/") + version + "\r\nHost: a\r\n\r\n"));
    char first[64];
    ASSERT_EQ(recv(fd, first, sizeof first, MSG_WAITALL), 64) << version;
  }
  EXPECT_EQ(sunny.stop(kStopTimeout + 10s), 0) << sunny.child().stderrText();
  for (int fd : clients) {
    std::string rest;
    EXPECT_EQ(testsupport::readToTheEnd(fd, rest), ECONNRESET);
    close(fd);
  }
}

// The response went out before the body came: the connection has nothing left to answer, so
// the stop closes it at once instead of waiting out its time-out for a billion bytes.
TEST(FaultStop, SigtermWhileARequestBodyIsStillComingEndsAtOnce) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<!doctype html><p>posted</p>");
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  int fd = testsupport::connectTo(sunny.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::sendAll(
      fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000\r\n\r\nabc"));
  std::string pending;
  auto answer = testsupport::readResponse(fd, pending, false, 10s);
  EXPECT_TRUE(answer.complete) << answer.statusLine;

  auto signalledAt = Clock::now();
  int status = sunny.stop(kStopTimeout + 10s);
  auto stopped = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  std::cout << "stop with a request body under way: exit after " << stopped << " s\n";
  EXPECT_EQ(status, 0) << sunny.child().stderrText();
  // Only a stop that waits for the body comes to its time-out.
  EXPECT_LT(stopped, std::chrono::duration<double>(kStopTimeout).count());
  EXPECT_EQ(testsupport::readUntilClose(fd, 5s), "");
  close(fd);
}

}  // namespace
