// A loop's turn gives each connection a share bounded by work: a client that floods its
// connection as fast as it can never keeps the other connections of its loop waiting for
// more than a turn or two, nor makes a turn long. Two connections on one loop, driven turn
// by turn. And a turn takes every client waiting on the listener, and a connection it closes
// ends at the client without waiting for another turn.
#include "platform/http/core/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// A client that floods its connection as fast as it can: `head`, then `unit` again and
// again, topped up before each turn until the socket takes no more, so that every turn finds
// more waiting than a turn may take of it, whatever the speed of either side.
class Flood {
 public:
  Flood(int fd, std::string head, const std::string& unit) : fd_(fd), bytes_(std::move(head)) {
    const int room = 1 << 20;  // what the kernel grants of it, at least its usual 200 KiB
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    while (bytes_.size() < 8u << 20) bytes_ += unit;
  }
  void topUp() {
    ssize_t n;
    while ((n = ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL)) > 0) {
      sent_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::string bytes_;
  std::size_t sent_ = 0;
};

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

// What one turn may give a connection at the most, whatever it sends: a few milliseconds of
// work. Twice what a turn grants, which leaves room for a receive past the share.
constexpr int kBytesOfATurn = 128 * 1024;  // taken from its socket
constexpr int kAnswersOfATurn = 64;        // of its requests answered

struct FloodCase {
  const char* name;
  std::string head;
  std::string unit;
};

// While A floods, B sends a request at a time: each is answered within two turns, and no
// turn takes more of A's bytes or answers more of its requests (counted by the turn number
// each request carries) than a bounded share.
TEST(HttpLoop, AFloodedConnectionHasABoundedShareOfEachTurnAndTheOtherIsAnswered) {
  const std::string small = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string manyFields = "GET /a HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 8192; ++i) manyFields += "a:\r\n";
  manyFields += "\r\n";
  const FloodCase cases[] = {
      {"a body of 1-byte chunks",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"pipelined header sections of many fields", "", manyFields},
      {"pipelined small requests", "", small},
  };
  constexpr int kRequestsOfB = 3;
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint64_t, int> answersOfA;  // by turn
    int answersOfB = 0;
    LoopShared shared;
    shared.handler = [&](ResponseWriter& w, const Request& r) {
      if (r.path == "/b") {
        ++answersOfB;
      } else {
        ++answersOfA[r.turn->number()];
      }
      w.write(r.path);
    };
    SocketPair a;
    SocketPair b;
    Loop loop(shared, -1);
    loop.adopt(platform::Descriptor(b.server()), "127.0.0.1:2");
    loop.adopt(platform::Descriptor(a.server()), "127.0.0.1:1");
    Flood flood(a.client(), c.head, c.unit);
    std::string toB;
    for (int sent = 1; sent <= kRequestsOfB; ++sent) {
      const std::string request = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
      ASSERT_EQ(::send(b.client(), request.data(), request.size(), 0), ssize_t(request.size()));
      for (int turn = 0; turn < 2 && answersOfB < sent; ++turn) {
        flood.topUp();
        const int waiting = unread(a.server());
        ASSERT_GT(waiting, kBytesOfATurn);
        loop.turn(1000);
        EXPECT_LE(waiting - unread(a.server()), kBytesOfATurn);
        receivedSoFar(a.client());  // A reads its answers, so that none waits for room
        toB += receivedSoFar(b.client());
      }
      ASSERT_EQ(answersOfB, sent);
    }
    for (const auto& [turn, answers] : answersOfA)
      EXPECT_LE(answers, kAnswersOfATurn) << "turn " << turn;
    toB += receivedSoFar(b.client());
    EXPECT_TRUE(toB.starts_with("HTTP/1.1 200 OK\r\n")) << toB;
    EXPECT_TRUE(toB.ends_with("\r\n\r\n/b")) << toB;
  }
}

// Pipelining pays: a client that sends many small requests at once has a few dozen of them
// answered in one turn, not a handful, as a turn charges each request for its own header and
// answer, not for the pipelined bytes behind it.
TEST(HttpLoop, APipeliningClientHasDozensOfRequestsAnsweredATurn) {
  std::map<std::uint64_t, int> answers;  // by turn
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    ++answers[r.turn->number()];
    w.write("x");
  };
  SocketPair a;
  Loop loop(shared, -1);
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(a.client(), pipelined.data(), pipelined.size(), 0), ssize_t(pipelined.size()));
  loop.adopt(platform::Descriptor(a.server()), "127.0.0.1:1");
  for (int turn = 0; turn < 20 && answers.size() < 2; ++turn) {
    loop.turn(1000);
    receivedSoFar(a.client());
  }
  ASSERT_FALSE(answers.empty());
  EXPECT_GE(answers.begin()->second, 24) << "two dozen at least, in the first turn that answered";
}

// What a handler keeps in its request's turn: says when the turn lets go of it.
struct EndWitness {
  std::vector<std::string>* seen = nullptr;
  ~EndWitness() {
    if (seen) seen->push_back("end");
  }
};

// The turn ends, dropping what its handlers kept in it, once all of them have run and before
// the loop's turn returns.
TEST(HttpLoop, ATurnReadsEveryReadyRequestBeforeItRunsAHandler) {
  SocketPair a;
  SocketPair b;
  SocketPair c;
  const std::string lateRequest = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::string> seen;  // path and turn of each handler call, "end" for a turn's end
  std::size_t handled = 0;
  const TurnSlot<EndWitness> witness;
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    ++handled;
    seen.push_back(r.path + " " + std::to_string(r.turn->number()));
    witness.in(*r.turn).seen = &seen;
    // Sent while the turn serves: read in a later turn.
    if (r.path == "/a1") ::send(b.client(), lateRequest.data(), lateRequest.size(), 0);
    w.write(r.path);
  };
  Loop loop(shared, -1);
  for (SocketPair* pair : {&a, &b, &c})
    loop.adopt(platform::Descriptor(pair->server()), "127.0.0.1:1");
  const std::string pipelined =
      "GET /a1 HTTP/1.1\r\nHost: a\r\n\r\nGET /a2 HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string request = "GET /c HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(a.client(), pipelined.data(), pipelined.size(), 0), ssize_t(pipelined.size()));
  ASSERT_EQ(::send(c.client(), request.data(), request.size(), 0), ssize_t(request.size()));
  // Each turn has ended by the time it returns.
  for (int turn = 0; turn < 4 && handled < 4; ++turn) loop.turn(1000);
  ASSERT_EQ(seen.size(), 6u);
  const std::string first = seen[0].substr(seen[0].find(' '));
  const std::vector<std::string> expected = {"/a1" + first, "/a2" + first, "/c" + first, "end"};
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
  EXPECT_EQ(seen[4], "/b " + std::to_string(std::stoull(first) + 1));
  EXPECT_EQ(seen[5], "end");
  EXPECT_TRUE(receivedSoFar(b.client()).ends_with("\r\n\r\n/b"));
}

// What the client reads until the end of its connection, or until a read finds nothing for
// `limit` seconds; `ended` says which.
std::string readUntilTheEnd(int fd, int limitSeconds, bool& ended) {
  const int blocking = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
  ::fcntl(fd, F_SETFL, blocking);
  timeval limit{limitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ended = n == 0;
  return received;
}

// A connection that the loop has closed ends at the client at once, with no further turn of
// the loop.
TEST(HttpLoop, AClosedConnectionEndsAtTheClientWithoutAnotherTurn) {
  SocketPair a;
  LoopShared shared;
  shared.handler = [](ResponseWriter& w, const Request&) { w.write("x"); };
  Loop loop(shared, -1);
  loop.adopt(platform::Descriptor(a.server()), "127.0.0.1:1");
  // A body that turns out malformed once the answer is out ends the connection at once, while
  // the client keeps its side open.
  const std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;\t\r\n";
  ASSERT_EQ(::send(a.client(), request.data(), request.size(), 0), ssize_t(request.size()));
  for (int turn = 0; turn < 20 && loop.connectionCount() > 0; ++turn) loop.turn(1000);
  ASSERT_EQ(loop.connectionCount(), 0u);
  bool ended = false;
  const std::string received = readUntilTheEnd(a.client(), 10, ended);
  EXPECT_TRUE(ended) << "no end after " << received.size() << " bytes";
  EXPECT_TRUE(received.ends_with("\r\n\r\nx")) << received;
}

// A loopback listener on a port of its own, its address kept for clients.
struct TestListener {
  TestListener() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A client is taken only once its request has come: the loop reads it as it accepts.
    const int defer = 1;
    EXPECT_EQ(::setsockopt(socket.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer), 0);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(socket.get(), 16), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  }
  // A blocking client connected to it, which gives up a receive after 10 s.
  platform::Descriptor connectClient() const {
    platform::Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A small receive buffer, so that a large answer cannot leave the server's socket at once.
    const int buffer = 64 * 1024;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    return client;
  }
  platform::Descriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
};

// True once the client has received something, false when its receive failed or timed out.
bool answered(int client) {
  char answer[256];
  ssize_t got;
  while ((got = ::recv(client, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  return got > 0;
}

// Stops a loop that runs on `serving` and waits for it to end.
void stopAndJoin(LoopShared& shared, std::thread& serving) {
  shared.stop.begin(KeepAlivesAtStop::switchOff);
  shared.stop.closeAll();
  serving.join();
}

// A burst of clients that arrived while the loop was busy is taken in one turn, not one
// client a turn: each waiting client's request is read in the same turn.
TEST(HttpLoop, ATurnAcceptsEveryClientWaitingOnTheListener) {
  const TestListener listener;
  const std::string request = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<platform::Descriptor> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(listener.connectClient());
    ASSERT_EQ(::send(clients.back().get(), request.data(), request.size(), 0),
              ssize_t(request.size()));
  }
  std::vector<std::uint64_t> turns;  // the loop's thread writes, the test reads after join
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    turns.push_back(r.turn->number());
    w.write("a");
  };
  Loop loop(shared, listener.socket.get());
  std::thread serving([&] { loop.run(); });
  for (const platform::Descriptor& client : clients) EXPECT_TRUE(answered(client.get()));
  stopAndJoin(shared, serving);
  ASSERT_EQ(turns.size(), clients.size());
  for (std::uint64_t turn : turns) EXPECT_EQ(turn, turns.front());
}

// Beside thousands of busy connections, each asking again the moment it is answered (so that
// every wait finds far more ready than it returns), a client that connects is answered within
// a few turns: the listener is not left until its place in the ready list comes round, nor is
// the new connection's request queued behind the crowd's. Its answer is larger than the socket
// takes at once, so that the connection waits for room to send, and it gets all of it.
TEST(HttpLoopBusy, ANewClientIsAnsweredWithinAFewTurnsBesideThousandsOfBusyOnes) {
  // A pass over this many ready connections takes a dozen waits of the loop.
  constexpr int kBusy = 3000;
  constexpr std::uint64_t kTurnsForANewClient = 4;
  constexpr std::size_t kNewAnswerBytes = 16 << 20;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kBusy + 100)
    GTEST_SKIP() << "needs " << 2 * kBusy + 100 << " descriptors";
  const TestListener listener;
  std::vector<SocketPair> busy(kBusy);
  const std::string request = "GET /busy HTTP/1.1\r\nHost: a\r\n\r\n";
  std::atomic<std::uint64_t> lastTurn{0};
  std::atomic<std::uint64_t> newClientTurn{0};
  LoopShared shared;
  shared.handler = [&](ResponseWriter& w, const Request& r) {
    const std::uint64_t turn = r.turn->number();
    if (r.path == "/new") {
      newClientTurn = turn;
      w.write(std::string(kNewAnswerBytes, 'n'));
      return;
    } else {
      lastTurn = turn;
      // The busy client (its number is its peer's port) reads its answers and asks again.
      const int client = busy[std::stoul(r.remoteAddr.substr(r.remoteAddr.find(':') + 1))].client();
      receivedSoFar(client);
      (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    }
    w.write("x");
  };
  Loop loop(shared, listener.socket.get());
  for (int i = 0; i < kBusy; ++i) {
    ASSERT_EQ(::send(busy[i].client(), request.data(), request.size(), 0), ssize_t(request.size()));
    loop.adopt(platform::Descriptor(busy[i].server()), "127.0.0.1:" + std::to_string(i));
  }
  std::thread serving([&] { loop.run(); });
  while (lastTurn < 3) std::this_thread::yield();  // until the crowd fills every wait

  const platform::Descriptor client = listener.connectClient();
  const std::string newRequest = "GET /new HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(client.get(), newRequest.data(), newRequest.size(), 0),
            ssize_t(newRequest.size()));
  // Read once the client has connected and asked: no later than the turn under way.
  const std::uint64_t connectedBy = lastTurn;
  EXPECT_TRUE(answered(client.get()));
  // The rest of the answer, up to the chunked body's last chunk.
  std::string tail;
  char buffer[65536];
  ssize_t got;
  while (!tail.ends_with("\r\n0\r\n\r\n") &&
         (got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0) {
    tail.append(buffer, static_cast<std::size_t>(got));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  EXPECT_TRUE(tail.ends_with("\r\n0\r\n\r\n")) << "the new client's answer stopped short";
  stopAndJoin(shared, serving);
  ASSERT_GT(newClientTurn.load(), 0u);
  EXPECT_LE(newClientTurn - connectedBy, kTurnsForANewClient)
      << "connected by turn " << connectedBy << ", answered in turn " << newClientTurn;
}

}  // namespace
}  // namespace http
