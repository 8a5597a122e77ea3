// Stop under load: SIGTERM while 200 clients are in the middle of their responses. Every
// response that had begun completes whole, new connections are refused, and the process
// exits with status 0 within the stop time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "fault_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr auto kStopTimeout = 10s;

std::string largeBody() {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// Reads until the header section is in `pending`; returns false if the connection ends.
bool readHead(int fd, std::string& pending) {
  char buffer[4096];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the rest of a chunked body slowly, 8 KiB every 10 ms, until its last chunk.
void readSlowly(int fd, std::string& pending, Clock::time_point end) {
  char buffer[8192];
  while (!pending.ends_with("\r\n0\r\n\r\n") && Clock::now() < end) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(10ms);
  }
}

TEST(FaultStop, SigtermWhileTwoHundredResponsesAreUnderWayLetsEachFinishWhole) {
  fault::raiseDescriptorLimit();
  testsupport::TempDir dir;
  const std::string body = largeBody();
  dir.write("frontend/dist/large.txt", body);
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  std::latch begun(kClients);
  std::atomic<bool> signalled{false};
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = fault::connectSlowReader(sunny.port(), 16384);
      std::string pending;
      bool headRead =
          fd >= 0 && testsupport::sendAll(fd, fault::get("/large.txt")) && readHead(fd, pending);
      begun.count_down();
      if (!headRead) return;
      while (!signalled) std::this_thread::sleep_for(5ms);
      readSlowly(fd, pending, Clock::now() + 60s);
      auto r = testsupport::readResponse(fd, pending, false, 1s);
      if (r.complete && r.status == 200 && r.body == body) ++whole;
      close(fd);
    });
  }
  begun.wait();
  auto signalledAt = Clock::now();
  sunny.child().signal(SIGTERM);
  signalled = true;

  // The listener closes at once; connection attempts are refused from then on.
  bool refused = false;
  while (!refused && Clock::now() - signalledAt < 5s) {
    int fd = testsupport::connectTo(sunny.port());
    refused = fd < 0;
    if (fd >= 0) {
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(refused);
  for (auto& t : clients) t.join();
  int status = sunny.child().wait(kStopTimeout + 10s);
  auto stopped = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  std::cout << "stop under load: " << whole << " of " << kClients << " responses whole, exit after "
            << stopped << " s\n";
  EXPECT_EQ(whole, kClients);
  EXPECT_EQ(status, 0) << sunny.child().stderrText();
  EXPECT_LT(stopped, std::chrono::duration<double>(kStopTimeout).count() + 5);
  EXPECT_LT(testsupport::connectTo(sunny.port()), 0);
}

}  // namespace
