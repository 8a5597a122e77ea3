// Opens many new connections at once to a loopback server that other clients keep busy, and
// times how long each one waits for its first answer; then asks again on each every 50 ms
// for a while and times those answers too, for bench/run --new-clients.
//
//   new_clients PORT PATH CONNECTIONS SECONDS
//
// Every connection is opened in the same instant (non-blocking connects, one thread, epoll),
// sends "GET PATH" as soon as its handshake is done, and its first answer is timed from the
// connect call to the last byte of the answer. Later requests go out 50 ms after the last
// one was sent (or as soon as its answer is in, when that is later) for SECONDS seconds and
// are timed from their send. Prints three lines:
//
//   opened: C in X ms
//   first: answered N of C, p50 X ms, p99 X ms, max X ms
//   later: answered N, p50 X ms, p99 X ms, max X ms; failures F
//
// A failure is a connect or socket error, an answer other than 200, an early end, or a
// connection still waiting 10 s after the last request was due. Exit status 0 when every
// connection had every answer, 1 otherwise, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(50);
constexpr auto kGrace = std::chrono::seconds(10);

struct Client {
  int fd = -1;
  bool connected = false;
  bool waiting = false;  // a request is out and its answer not complete
  bool first = true;     // the answer awaited is the first
  bool failed = false;
  Clock::time_point sentAt;  // of the request awaited (the connect call for the first)
  Clock::time_point nextAt;  // when the next request is due
  std::string received;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns the length of the whole answer at the front of `bytes`, 0 while it is incomplete,
// -1 when it is not a 200 with a Content-Length.
long completeAnswer(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  if (bytes.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  std::string head = bytes.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  const long length = std::strtol(head.c_str() + at + 17, nullptr, 10);
  const long whole = static_cast<long>(end + 4) + length;
  return static_cast<long>(bytes.size()) >= whole ? whole : 0;
}

void summarize(const char* name, std::vector<double> times, std::size_t of, int failures) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    if (times.empty()) return 0.0;
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  std::printf("%s: answered %zu", name, times.size());
  if (of > 0) std::printf(" of %zu", of);
  std::printf(", p50 %.1f ms, p99 %.1f ms, max %.1f ms", at(0.5), at(0.99),
              times.empty() ? 0.0 : times.back());
  if (failures >= 0) std::printf("; failures %d", failures);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: new_clients PORT PATH CONNECTIONS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const int count = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  if (port <= 0 || count <= 0 || seconds < 0) return 2;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<std::size_t>(count));
  std::vector<double> firstTimes;
  std::vector<double> laterTimes;
  int failures = 0;
  auto fail = [&](Client& c) {
    if (c.failed) return;
    c.failed = true;
    ++failures;
    ::close(c.fd);
  };

  // Opened a few at a time between looks at what is ready, so that the first ones send their
  // request as soon as their handshake is done, not once the last one is opened.
  constexpr std::size_t kOpenedAtOnce = 4;
  constexpr auto kScanPeriod = std::chrono::milliseconds(1);
  Clock::time_point lastScan;
  std::size_t opened = 0;
  // Each connection comes from one of several loopback addresses, its port picked at the
  // connect: from 127.0.0.1 alone, with thousands of other clients' ports in use, the kernel's
  // search for a free port makes each connect take most of a millisecond.
  constexpr unsigned kSourceAddresses = 64;
  std::size_t openedFrom = 0;
  auto open = [&](Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + openedFrom++ % kSourceAddresses);
    ::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    c.sentAt = Clock::now();
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      return fail(c);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &c;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event);
  };
  const Clock::time_point start = Clock::now();
  Clock::time_point allOpen;
  const Clock::time_point lastDue = start + std::chrono::seconds(seconds);
  const Clock::time_point giveUp = lastDue + kGrace;

  auto send = [&](Client& c) {
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      return fail(c);
    }
    c.waiting = true;
  };
  auto receive = [&](Client& c) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      return fail(c);  // an end or an error while the connection should stay open
    }
    const long whole = completeAnswer(c.received);
    if (whole < 0 || (!c.waiting && !c.received.empty())) return fail(c);
    if (whole == 0) return;
    const Clock::time_point now = Clock::now();
    (c.first ? firstTimes : laterTimes).push_back(ms(now - c.sentAt));
    c.received.erase(0, static_cast<std::size_t>(whole));
    c.waiting = false;
    c.first = false;
    c.nextAt = std::max(c.sentAt + kInterval, now);
  };

  std::vector<epoll_event> events(1024);
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool pending = false;  // meaningful after a scan
    for (std::size_t n = 0; n < kOpenedAtOnce && opened < clients.size(); ++n) {
      open(clients[opened++]);
      if (opened == clients.size()) allOpen = Clock::now();
    }
    const bool opening = opened < clients.size();
    // While opening, the due requests are looked for once a millisecond.
    const bool scan = !opening || now - lastScan >= kScanPeriod;
    if (scan) lastScan = now;
    for (std::size_t i = 0; scan && i < opened; ++i) {
      Client& c = clients[i];
      if (c.failed) continue;
      if (c.waiting || !c.connected) {
        if (now >= giveUp)
          fail(c);
        else
          pending = true;
        continue;
      }
      if (c.nextAt >= lastDue) continue;
      pending = true;
      if (now >= c.nextAt) {
        c.sentAt = now;
        send(c);
      }
    }
    if (scan && !pending && !opening) break;
    const int ready =
        epoll_wait(poller, events.data(), static_cast<int>(events.size()), opening ? 0 : 1);
    for (int i = 0; i < ready; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (c.failed) continue;
      if (!c.connected && (events[i].events & EPOLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          fail(c);
          continue;
        }
        c.connected = true;
        send(c);
      }
      if (!c.failed && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        receive(c);
      }
    }
  }
  std::printf("opened: %zu in %.1f ms\n", clients.size(), ms(allOpen - start));
  summarize("first", firstTimes, clients.size(), -1);
  summarize("later", laterTimes, 0, failures);
  return failures == 0 && firstTimes.size() == clients.size() ? 0 : 1;
}
