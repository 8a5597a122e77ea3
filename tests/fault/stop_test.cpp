// Stop under load: SIGTERM while 200 clients are in the middle of their responses. Every
// response that had begun completes whole, new connections are refused, and the process
// exits with status 0 within the stop time-out. A connection whose response is complete
// does not hold the stop, even while its declared request body is still to come.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "fault_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr auto kStopTimeout = 10s;

// More than the kernel buffers for one connection (its largest send buffer plus a
// megabyte), so that the server is still inside its send when the stop comes.
std::size_t largeSize() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, largest = 4 << 20;
  wmem >> least >> initial >> largest;
  return largest + (1 << 20);
}

constexpr std::size_t kPeriod = 23;

char expectedByte(std::size_t at) { return static_cast<char>('a' + at % kPeriod); }

// Checks a chunked body as it arrives against expectedByte, keeping none of it.
class ChunkedCheck {
 public:
  explicit ChunkedCheck(std::size_t size) : size_(size) {
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = expectedByte(i);
  }

  // Takes the next bytes after the header section. Returns false once they are malformed
  // or differ from the expected body.
  bool feed(std::string_view bytes) {
    while (!bytes.empty() && state_ != State::bad) {
      if (state_ == State::data) {
        std::size_t n = std::min({left_, bytes.size(), pattern_.size() - kPeriod});
        if (bytes.compare(0, n, pattern_.data() + seen_ % kPeriod, n) != 0) state_ = State::bad;
        seen_ += n;
        left_ -= n;
        bytes.remove_prefix(n);
        if (left_ == 0 && state_ == State::data) state_ = State::dataEnd;
      } else {
        takeLineByte(bytes.front());
        bytes.remove_prefix(1);
      }
    }
    return state_ != State::bad;
  }
  // Returns true iff the last chunk has come and the body was whole.
  bool whole() const { return state_ == State::done && seen_ == size_; }

 private:
  enum class State { sizeLine, data, dataEnd, trailer, done, bad };

  // The bytes outside chunk data: size lines, the CRLF after data, the empty trailer.
  void takeLineByte(char c) {
    line_ += c;
    if (state_ == State::sizeLine) {
      if (!line_.ends_with("\r\n")) return;
      left_ = std::stoull(line_, nullptr, 16);
      state_ = left_ == 0 ? State::trailer : State::data;
    } else if (line_.size() < 2) {
      return;
    } else if (line_ != "\r\n" || state_ == State::done) {
      state_ = State::bad;
    } else {
      state_ = state_ == State::dataEnd ? State::sizeLine : State::done;
    }
    line_.clear();
  }

  std::size_t size_;
  std::array<char, kPeriod + 65536> pattern_;
  std::size_t seen_ = 0;
  std::size_t left_ = 0;
  std::string line_;
  State state_ = State::sizeLine;
};

// Reads until the header section has come; returns the bytes after it, or nothing if the
// connection ends first or the response is not a chunked 200.
std::optional<std::string> readHead(int fd) {
  std::string pending;
  char buffer[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  if (!pending.starts_with("HTTP/1.1 200 ") ||
      pending.find("\r\nTransfer-Encoding: chunked\r\n") > end) {
    return std::nullopt;
  }
  return pending.substr(end + 4);
}

// Reads the rest of the response through check until it is whole, fails, or the
// connection ends.
void readRest(int fd, ChunkedCheck& check) {
  char buffer[65536];
  while (!check.whole()) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !check.feed({buffer, static_cast<std::size_t>(n)})) return;
  }
}

TEST(FaultStop, SigtermWhileTwoHundredResponsesAreUnderWayLetsEachFinishWhole) {
  fault::raiseDescriptorLimit();
  testsupport::TempDir dir;
  const std::size_t size = largeSize();
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = expectedByte(i);
  dir.write("frontend/dist/large.txt", body);
  body.clear();
  body.shrink_to_fit();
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
      if (fd >= 0 && testsupport::sendAll(fd, fault::get("/large.txt"))) rest = readHead(fd);
      begun.count_down();
      if (rest) {
        while (!released) std::this_thread::sleep_for(5ms);
        ChunkedCheck check(size);
        if (check.feed(*rest)) readRest(fd, check);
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
  while (!refused && Clock::now() - signalledAt < 5s) {
    int fd = testsupport::connectTo(sunny.port());
    refused = fd < 0;
    if (fd >= 0) {
      close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(refused);
  // The stop waits for the responses under way; then the clients read them to the end.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sunny.running());
  released = true;
  for (auto& t : clients) t.join();
  auto read = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  int status = sunny.child().wait(kStopTimeout + 10s);
  auto stopped = std::chrono::duration<double>(Clock::now() - signalledAt).count();
  std::cout << "stop under load: " << whole << " of " << kClients << " responses whole " << read
            << " s after the signal, exit after " << stopped << " s\n";
  EXPECT_EQ(whole, kClients);
  EXPECT_EQ(status, 0) << sunny.child().stderrText();
  EXPECT_LT(stopped, std::chrono::duration<double>(kStopTimeout).count() + 5);
  EXPECT_LT(testsupport::connectTo(sunny.port()), 0);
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
  // Well under the stop time-out; only a stop that waits for the body comes near it.
  EXPECT_LT(stopped, 5.0);
  EXPECT_EQ(testsupport::readUntilClose(fd, 5s), "");
  close(fd);
}

}  // namespace
