// Measures what requests with large header sections cost the server while they are in
// progress, for bench/header_memory.
//
//   header_memory SUNNY_BINARY [COUNT]
//
// For each shape it starts SUNNY_BINARY afresh on 127.0.0.1 in a temporary front end, opens
// COUNT connections (default 50) that each send one such request, waits until the server has
// taken every byte, and prints the growth of the server's resident memory per connection:
//
//   tiny     1,052,654 bytes: the request line, Host and 263,156 fields "a:"; the answer (a
//            file larger than the socket buffers) is left unread after its head, so the
//            request stays in progress
//   kilo     the same bytes in fields of 1 KiB, the answer left unread as for tiny
//   stalled  the bytes of tiny without the empty line that ends them: a header section just
//            under the limit, then silence
//
// Everything talks to 127.0.0.1 only; every wait is bounded (60 s) and the servers are killed
// and reaped before the next shape. Exit status: 0 when every shape was measured, 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "large_header.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr off_t kBigFile = 256 << 20;  // far more than a connection's socket buffers

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the response's header section has come; true iff it is a 200.
bool readHead(int fd) {
  std::string got;
  char chunk[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

// The receive queues of the server's connections on `port`, from /proc/net/tcp.
std::vector<long> serverReceiveQueues(int port) {
  std::ifstream table("/proc/net/tcp");
  std::vector<long> queues;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queuesText;
    fields >> slot >> local >> remote >> state >> queuesText;
    if (state != "01" || std::strtol(local.c_str() + local.find(':') + 1, nullptr, 16) != port) {
      continue;
    }
    queues.push_back(std::strtol(queuesText.c_str() + queuesText.find(':') + 1, nullptr, 16));
  }
  return queues;
}

// True once every byte the clients sent has been read by the server.
bool serverHasReadAll(int port, const std::vector<int>& clients) {
  for (int fd : clients) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  }
  const std::vector<long> queues = serverReceiveQueues(port);
  if (queues.size() < clients.size()) return false;
  for (long queued : queues) {
    if (queued != 0) return false;
  }
  return true;
}

bool waitFor(bool (*done)(int, const std::vector<int>&), int port,
             const std::vector<int>& clients) {
  for (const auto until = Clock::now() + kWaitLimit; Clock::now() < until;) {
    if (done(port, clients)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class Server {
 public:
  Server(const std::string& binary, const std::filesystem::path& site) {
    for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) start(binary, site);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  // Starts the binary on a port that was free a moment ago and waits until it answers; a
  // server that fails to listen (the port taken meanwhile) leaves pid_ at -1.
  void start(const std::string& binary, const std::filesystem::path& site) {
    port_ = 20000 + std::rand() % 12000;  // below the ephemeral range clients use
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      if (::chdir(site.c_str()) == 0) {
        ::execl(binary.c_str(), binary.c_str(), "-httpAddr", addr.c_str(), "-db", "sunny.db",
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    for (const auto until = Clock::now() + kWaitLimit; Clock::now() < until;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      if (const int fd = connectTo(port_); fd >= 0) {
        const bool answered = sendAll(fd, "GET /index.html HTTP/1.0\r\n\r\n") && readHead(fd);
        ::close(fd);
        if (answered) {
          pid_ = pid;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

struct Shape {
  const char* name;
  std::size_t fieldBytes;
  bool complete;  // the empty line is sent and the answer's head awaited
};

bool measure(const Shape& shape, const std::string& binary, const std::filesystem::path& site,
             int count) {
  std::string bytes = testsupport::largeHeaderRequest(shape.fieldBytes);
  // Every field ends in a LF, and so do the request line, Host and the empty line.
  const long fields = std::count(bytes.begin(), bytes.end(), '\n') - 3;
  if (!shape.complete) bytes.resize(bytes.size() - 2);
  Server server(binary, site);
  if (server.pid() < 0) {
    std::printf("%-8s  the server did not start\n", shape.name);
    return false;
  }
  const long before = rssKiB(server.pid());
  std::vector<int> clients;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const int fd = connectTo(server.port());
    ok = fd >= 0 && sendAll(fd, bytes) && (!shape.complete || readHead(fd));
    if (fd >= 0) clients.push_back(fd);
  }
  ok = ok && (shape.complete || waitFor(serverHasReadAll, server.port(), clients));
  const long after = rssKiB(server.pid());
  for (int fd : clients) ::close(fd);
  if (!ok) {
    std::printf("%-8s  not every request reached the server\n", shape.name);
    return false;
  }
  std::printf(
      "%-8s  %7ld fields  %9zu bytes  %3d connections  RSS %7.1f -> %7.1f MiB  %5.2f MiB each\n",
      shape.name, fields, bytes.size(), count, before / 1024.0, after / 1024.0,
      static_cast<double>(after - before) / 1024.0 / count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: header_memory SUNNY_BINARY [COUNT]\n");
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]);
  const int count = argc == 3 ? std::atoi(argv[2]) : 50;
  if (count <= 0) {
    std::fprintf(stderr, "header_memory: COUNT is a positive whole number\n");
    return 2;
  }
  std::srand(static_cast<unsigned>(::getpid()));
  char pattern[] = "/tmp/sunny-header-memory.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path site(pattern);
  std::filesystem::create_directories(site / "frontend/dist");
  std::ofstream(site / "frontend/dist/index.html") << "<!doctype html><title>sunny</title>\n";
  std::ofstream(site / "frontend/dist/big").close();
  std::filesystem::resize_file(site / "frontend/dist/big", kBigFile);

  bool ok = true;
  for (const Shape& shape :
       {Shape{"tiny", 4, true}, Shape{"kilo", 1024, true}, Shape{"stalled", 4, false}}) {
    ok = measure(shape, binary, site, count) && ok;
  }
  std::filesystem::remove_all(site);
  return ok ? 0 : 1;
}
