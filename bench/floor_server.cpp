// The floor of bench/run: the least work a keep-alive HTTP server can do. Every request gets one
// fixed 200 answer (the body is the given file, read once); only the end of each request head is
// looked for. One epoll loop per CPU of the process's affinity, all waiting on one listener with
// EPOLLEXCLUSIVE, as sunny's loops do, so that both get the same cores and the same threads.
//   floor_server PORT BODY_FILE        (listens on 127.0.0.1:PORT until killed)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Connection {
  int fd;
  std::string unsent;
  int headEndMatched = 0;      // bytes of "\r\n\r\n" seen at the end of what was read so far
  bool waitingToSend = false;  // watched for EPOLLOUT instead of EPOLLIN
};

// Counts the request heads that end in bytes [data, data + size), carrying a partly seen
// "\r\n\r\n" across reads in `matched`.
int headsEnded(const char* data, ssize_t size, int& matched) {
  int ended = 0;
  for (ssize_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\r') {
      matched = matched == 2 ? 3 : 1;
    } else if (c == '\n' && (matched == 1 || matched == 3)) {
      if (++matched == 4) {
        ++ended;
        matched = 0;
      }
    } else {
      matched = 0;
    }
  }
  return ended;
}

void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // inherited by accepted sockets
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) fail("listen");
  return fd;
}

class Loop {
 public:
  Loop(int listener, const std::string& answer) : listener_(listener), answer_(answer) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {nullptr}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) fail("epoll_ctl");
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events, 256, -1);
      if (ready < 0 && errno != EINTR) fail("epoll_wait");
      for (int i = 0; i < ready; ++i) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (connection == nullptr) {
          acceptOne();
        } else {
          serve(*connection);
        }
      }
    }
  }

 private:
  // Takes one new connection a wake, so that a burst of new clients spreads over the loops
  // (the listener stays ready while more wait).
  void acceptOne() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // taken by another loop (or out of descriptors: bench/run stays below)
    auto* connection = new Connection{fd, {}, 0, false};
    if (!watch(*connection, EPOLL_CTL_ADD, EPOLLIN)) end(connection);
  }

  bool watch(Connection& connection, int operation, uint32_t events) {
    epoll_event event{events, {&connection}};
    return ::epoll_ctl(epoll_, operation, connection.fd, &event) == 0;
  }

  // Reads once, queues one answer per request head that ended and sends what is queued; while
  // bytes stay unsent, waits to send them before it reads again.
  void serve(Connection& connection) {
    if (connection.unsent.empty()) {
      const ssize_t got = ::recv(connection.fd, buffer_, sizeof buffer_, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return end(&connection);
      for (int n = headsEnded(buffer_, got, connection.headEndMatched); n > 0; --n) {
        connection.unsent += answer_;
      }
      if (connection.unsent.empty()) return;
    }
    const ssize_t sent =
        ::send(connection.fd, connection.unsent.data(), connection.unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return end(&connection);
    connection.unsent.erase(0, sent < 0 ? 0 : static_cast<size_t>(sent));
    const bool waitToSend = !connection.unsent.empty();
    if (waitToSend == connection.waitingToSend) return;
    connection.waitingToSend = waitToSend;
    if (!watch(connection, EPOLL_CTL_MOD, waitToSend ? EPOLLOUT : EPOLLIN)) end(&connection);
  }

  void end(Connection* connection) {
    ::close(connection->fd);
    delete connection;
  }

  int listener_;
  int epoll_;
  const std::string& answer_;
  char buffer_[64 * 1024];
};

int affinityCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return CPU_COUNT(&cpus) > 0 ? CPU_COUNT(&cpus) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_server PORT BODY_FILE\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) fail(argv[2]);
  const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string answer =
      "HTTP/1.1 200 OK\r\nServer: floor\r\nContent-Type: text/html\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int listener = listenOn(std::atoi(argv[1]));
  std::vector<std::thread> threads;
  for (int i = affinityCpuCount(); i > 0; --i) {
    threads.emplace_back([listener, &answer] { Loop(listener, answer).run(); });
  }
  for (auto& thread : threads) thread.join();
}
