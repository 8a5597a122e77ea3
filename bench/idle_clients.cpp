// Holds many idle keep-alive HTTP/1.1 connections to one loopback server, for bench/run --idle.
//
//   idle_clients HOST PORT COUNT PATH
//
// Opens COUNT connections (a bounded number of connects in flight), sends one GET for PATH on
// each and reads its response, then prints "holding N" (N: connections that got a 200 and are
// still open) and waits for a line or end of file on standard input (at most 10 minutes). Then it
// sends a second GET on every held connection and prints "answered M of N": the connections the
// server kept open and still answers. Each phase is bounded in time; the exit status is 0 when
// every connection was held and answered again, 1 otherwise, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int maxConnectsInFlight = 200;
constexpr auto phaseTimeLimit = std::chrono::seconds(60);
constexpr int holdTimeLimitMs = 10 * 60 * 1000;

enum class State { connecting, waitingForResponse, done, failed };

struct Connection {
  int fd = -1;
  State state = State::connecting;
  std::string received;
};

struct Target {
  sockaddr_in address{};
  std::string request;
};

// Returns true once `received` holds one whole response with a Content-Length body;
// sets `ok` to whether its status was 200.
bool responseComplete(const std::string& received, bool& ok) {
  auto headerEnd = received.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return false;
  ok = received.compare(0, 12, "HTTP/1.1 200") == 0;
  std::string lower = received.substr(0, headerEnd);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto lengthAt = lower.find("\r\ncontent-length:");
  if (lengthAt == std::string::npos) {
    ok = false;  // a kept-alive small file always has a length
    return true;
  }
  size_t length = std::strtoul(lower.c_str() + lengthAt + 17, nullptr, 10);
  return received.size() >= headerEnd + 4 + length;
}

bool sendRequest(Connection& c, const Target& target) {
  c.received.clear();
  ssize_t sent = send(c.fd, target.request.data(), target.request.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(target.request.size());
}

void fail(Connection& c) {
  c.state = State::failed;
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Reads what is there; moves the connection to done or failed when its response is complete
// or the peer closed.
void readResponse(Connection& c) {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      c.received.append(buffer, static_cast<size_t>(n));
      bool ok = false;
      if (responseComplete(c.received, ok)) {
        if (ok) {
          c.state = State::done;
        } else {
          fail(c);
        }
        return;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    fail(c);  // closed by the server or reset
    return;
  }
}

bool startConnect(Connection& c, const Target& target) {
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = connect(c.fd, reinterpret_cast<const sockaddr*>(&target.address), sizeof target.address);
  return rc == 0 || errno == EINPROGRESS;
}

void onEvent(Connection& c, uint32_t events, const Target& target) {
  if (c.state == State::connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || !sendRequest(c, target)) return fail(c);
    c.state = State::waitingForResponse;
    return;
  }
  if (c.state == State::waitingForResponse && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
    readResponse(c);
}

// Runs connections through connect (when `connectFirst`) or a fresh request, up to a response each.
// Returns how many ended in `done`.
size_t runPhase(std::vector<Connection>& connections, const Target& target, bool connectFirst) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return 0;
  size_t next = 0, pending = 0, done = 0;
  auto deadline = std::chrono::steady_clock::now() + phaseTimeLimit;
  auto watch = [&](size_t i) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].fd, &event);
  };
  auto admit = [&] {
    for (; next < connections.size() && pending < maxConnectsInFlight; ++next) {
      Connection& c = connections[next];
      if (connectFirst) {
        if (!startConnect(c, target)) {
          fail(c);
          continue;
        }
      } else {
        if (c.state != State::done) continue;
        if (!sendRequest(c, target)) {
          fail(c);
          continue;
        }
        c.state = State::waitingForResponse;
      }
      watch(next);
      ++pending;
    }
  };
  admit();
  epoll_event events[256];
  while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
    int n = epoll_wait(epoll, events, 256, 200);
    for (int k = 0; k < n; ++k) {
      Connection& c = connections[events[k].data.u64];
      if (c.state == State::done || c.state == State::failed) continue;
      onEvent(c, events[k].events, target);
      if (c.state == State::done || c.state == State::failed) {
        if (c.fd >= 0) epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        --pending;
        if (c.state == State::done) ++done;
      } else if (c.state == State::waitingForResponse) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = events[k].data.u64;
        epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
      }
    }
    admit();
  }
  close(epoll);
  for (auto& c : connections) {
    if (c.state == State::connecting || c.state == State::waitingForResponse) fail(c);
  }
  return done;
}

// Returns true when no held connection was closed by the server meanwhile.
bool stillOpen(const Connection& c) {
  char probe;
  ssize_t n = recv(c.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && errno == EAGAIN;
}

void waitForGo() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  poll(&input, 1, holdTimeLimitMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT COUNT PATH\n", argv[0]);
    return 2;
  }
  Target target;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &target.address.sin_addr) != 1) {
    std::fprintf(stderr, "idle_clients: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  target.request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  std::vector<Connection> connections(static_cast<size_t>(std::atol(argv[3])));

  size_t held = runPhase(connections, target, true);
  std::printf("holding %zu\n", held);
  std::fflush(stdout);
  waitForGo();

  for (auto& c : connections) {
    if (c.state == State::done && !stillOpen(c)) fail(c);
  }
  size_t answered = runPhase(connections, target, false);
  std::printf("answered %zu of %zu\n", answered, held);
  std::fflush(stdout);
  for (auto& c : connections) {
    if (c.fd >= 0) close(c.fd);
  }
  return held == connections.size() && answered == held ? 0 : 1;
}
