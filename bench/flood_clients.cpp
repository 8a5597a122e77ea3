// Floods one loopback server with a few fast senders while probe clients measure how long the
// server's other clients wait, for bench/flood.
//
//   flood_clients PORT SHAPE SENDERS PROBES SECONDS
//
// SHAPE chunks: each sender streams one chunked request body of 1-byte chunks, as fast as the
// socket takes it. SHAPE fields: each sender pipelines header sections of 263,156 "a:" fields
// (just under 1 MiB each) and reads what comes back. Each probe holds a keep-alive connection
// and asks for /index.html every 100 ms. After SECONDS it prints one line: the probes' answers
// in total and per probe, and their latency (median, p99, worst) in ms. Everything ends within
// SECONDS plus 10 s; the exit status is 0 when every probe was answered at least once, 1
// otherwise, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("flood_clients: connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{1, 0};  // so that a thread sees the end of the run within a second
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The head once, then the block again and again, until the run ends or the server closes.
void flood(int port, const std::string& head, const std::string& block, bool readsAnswers) {
  const int fd = connectTo(port);
  std::string pending = head;
  char scratch[65536];
  while (!stopping) {
    if (pending.empty()) pending = block;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    while (readsAnswers && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

struct ProbeResult {
  int answers = 0;
  std::vector<double> latenciesMs;
};

// Asks for /index.html every 100 ms on one keep-alive connection; a response ends with the
// fixture's closing tag.
void probe(int port, ProbeResult& result) {
  const int fd = connectTo(port);
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: bench\r\n\r\n";
  char buffer[65536];
  Clock::time_point next = Clock::now();
  while (!stopping) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(100);
    const Clock::time_point start = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) break;
    std::string received;
    while (received.find("</html>") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || stopping) {
        ::close(fd);
        return;
      }
    }
    result.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++result.answers;
    if (Clock::now() > next) next = Clock::now();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: flood_clients PORT chunks|fields SENDERS PROBES SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string shape = argv[2];
  const int senders = std::atoi(argv[3]);
  const int probes = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  if (port <= 0 || (shape != "chunks" && shape != "fields") || senders < 0 || probes <= 0 ||
      seconds <= 0) {
    std::fprintf(stderr, "flood_clients: bad arguments\n");
    return 2;
  }
  std::string head;
  std::string block;
  if (shape == "chunks") {
    head = "POST /index.html HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n";
    while (block.size() < 65536) block += "1\r\nx\r\n";
  } else {
    block = "GET /index.html HTTP/1.1\r\nHost: bench\r\n";
    for (int i = 0; i < 263156; ++i) block += "a:\r\n";
    block += "\r\n";
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back(flood, port, head, block, shape == "fields");
  }
  std::vector<ProbeResult> results(static_cast<std::size_t>(probes));
  for (ProbeResult& result : results) threads.emplace_back(probe, port, std::ref(result));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stopping = true;
  for (std::thread& thread : threads) thread.join();

  std::vector<double> all;
  int total = 0;
  int fewest = results.front().answers;
  for (const ProbeResult& result : results) {
    all.insert(all.end(), result.latenciesMs.begin(), result.latenciesMs.end());
    total += result.answers;
    fewest = std::min(fewest, result.answers);
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(q * all.size()))];
  };
  std::printf(
      "shape=%s senders=%d probes=%d seconds=%d answers=%d per_probe=%.1f fewest=%d "
      "median_ms=%.2f p99_ms=%.2f worst_ms=%.2f\n",
      shape.c_str(), senders, probes, seconds, total, double(total) / probes, fewest, at(0.5),
      at(0.99), all.empty() ? 0.0 : all.back());
  return fewest > 0 ? 0 : 1;
}
