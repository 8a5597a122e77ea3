// A loop's turn gives each connection a share bounded by work: a client that floods its
// connection as fast as it can never keeps the other connections of its loop waiting for
// more than a turn or two. Two connections on one loop, driven turn by turn. And a turn takes
// every client waiting on the listener.
#include "platform/http/loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace http {
namespace {

// A client connection of the loop: the server's end is adopted by the loop.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  }
  ~SocketPair() { ::close(fds[1]); }
  int server() const { return fds[0]; }
  int client() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Queues `head`, then `unit` again and again, until the socket takes no more: the flood is
// all there before the loop turns, so that a loop that serves it to the end is told apart
// from one that leaves the rest for later whatever the speed of either side. Returns the
// bytes queued.
std::size_t flood(int fd, const std::string& head, const std::string& unit) {
  const int room = 1 << 20;  // what the kernel grants of it, at least its usual 200 KiB
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::string bytes = head;
  while (bytes.size() < 8u << 20) bytes += unit;
  std::size_t queued = 0;
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data() + queued, bytes.size() - queued, MSG_NOSIGNAL);
    if (n <= 0) return queued;
    queued += static_cast<std::size_t>(n);
  }
}

// The bytes that wait to be received on fd.
int unread(int fd) {
  int count = -1;
  ::ioctl(fd, FIONREAD, &count);
  return count;
}

// What has arrived on the client's end so far.
std::string receivedSoFar(int fd) {
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// Every case runs on each back end this process may use.
class HttpLoop : public testing::TestWithParam<LoopBackEnd> {
 protected:
  void SetUp() override {
    if (GetParam() == LoopBackEnd::ioUring && !ioUringAvailable()) {
      GTEST_SKIP() << "io_uring is not available here";
    }
  }
};

struct FloodCase {
  const char* name;
  std::string head;
  std::string unit;
};

TEST_P(HttpLoop, AFloodedConnectionLeavesTheOtherAnsweredWithinTwoTurns) {
  std::string manyFields = "GET /a HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 8192; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";
  const FloodCase cases[] = {
      {"a body of 1-byte chunks",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"pipelined header sections of many fields", "", manyFields},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopShared shared;
    shared.handler = [](ResponseWriter& w, const Request& r) { w.write(r.path); };
    SocketPair a;
    SocketPair b;
    Loop loop(shared, -1, GetParam());
    loop.adopt(platform::Descriptor(b.server()), "127.0.0.1:2");
    loop.adopt(platform::Descriptor(a.server()), "127.0.0.1:1");
    const std::size_t queued = flood(a.client(), c.head, c.unit);
    ASSERT_GT(queued, 200000u);
    const std::string request = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(b.client(), request.data(), request.size(), 0), ssize_t(request.size()));
    std::string answer;
    for (int turn = 0; turn < 2 && !answer.ends_with("\r\n\r\n/b"); ++turn) {
      loop.turn(1000);
      answer += receivedSoFar(b.client());
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n/b")) << answer;
    EXPECT_GT(unread(a.server()), 0) << "the turns served all of A's " << queued << " bytes";
  }
}

TEST_P(HttpLoop, ATurnReadsEveryReadyRequestBeforeItRunsAHandler) {
  SocketPair a;
  SocketPair b;
  SocketPair c;
  const std::string lateRequest = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::string> seen;  // path and turn of each handler call, "end" for the hook
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    seen.push_back(r.path + " " + std::to_string(r.turn));
    // Sent while the turn serves: read in a later turn.
    if (r.path == "/a1") ::send(b.client(), lateRequest.data(), lateRequest.size(), 0);
    w.write(r.path);
  };
  shared.turnEnd = [&] { seen.push_back("end"); };
  Loop loop(shared, -1, GetParam());
  for (SocketPair* pair : {&a, &b, &c})
    loop.adopt(platform::Descriptor(pair->server()), "127.0.0.1:1");
  const std::string pipelined =
      "GET /a1 HTTP/1.1\r\nHost: a\r\n\r\nGET /a2 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string request = "GET /c HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(a.client(), pipelined.data(), pipelined.size(), 0), ssize_t(pipelined.size()));
  ASSERT_EQ(::send(c.client(), request.data(), request.size(), 0), ssize_t(request.size()));
  for (int turn = 0; turn < 4 && seen.size() < 6; ++turn) loop.turn(1000);
  ASSERT_EQ(seen.size(), 6u);
  const std::string first = seen[0].substr(seen[0].find(' '));
  const std::vector<std::string> expected = {"/a1" + first, "/a2" + first, "/c" + first, "end"};
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
  EXPECT_EQ(seen[4], "/b " + std::to_string(std::stoull(first) + 1));
  EXPECT_EQ(seen[5], "end");
  loop.turn(0);  // a ring hands the turn's answers to the kernel as the next turn begins
  EXPECT_TRUE(receivedSoFar(b.client()).ends_with("\r\n\r\n/b"));
}

// A burst of clients that arrived while the loop was busy is taken in one turn, not one
// client a turn: each waiting client's request is read in the same turn.
TEST_P(HttpLoop, ATurnAcceptsEveryClientWaitingOnTheListener) {
  platform::Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string request = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<platform::Descriptor> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{10, 0};
    ::setsockopt(clients.back().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::send(clients.back().get(), request.data(), request.size(), 0),
              ssize_t(request.size()));
  }
  std::vector<std::uint64_t> turns;  // the loop's thread writes, the test reads after join
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    turns.push_back(r.turn);
    w.write("a");
  };
  Loop loop(shared, listener.get(), GetParam());
  std::thread serving([&] { loop.run(); });
  for (const platform::Descriptor& client : clients) {
    char answer[256];
    ssize_t got;
    // A ring closed on this thread by an earlier case interrupts its next blocking call.
    while ((got = ::recv(client.get(), answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_GT(got, 0);
  }
  shared.stop.begin(KeepAlivesAtStop::switchOff);
  shared.stop.closeAll();
  serving.join();
  ASSERT_EQ(turns.size(), clients.size());
  for (std::uint64_t turn : turns) EXPECT_EQ(turn, turns.front());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, HttpLoop,
                         testing::Values(LoopBackEnd::epoll, LoopBackEnd::ioUring),
                         [](const testing::TestParamInfo<LoopBackEnd>& info) {
                           return info.param == LoopBackEnd::epoll ? "epoll" : "ioUring";
                         });

}  // namespace
}  // namespace http
