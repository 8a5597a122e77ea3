/*
 * Measures a server process from outside and gives tests the client sockets to load it with. The
 * probes read the process's directory under /proc on each call, so their values are momentary. The
 * two polling functions therefore take any probe and repeat it, one until a wanted value appears,
 * the other until the value holds still. The process comes from testsupport::Sunny, started
 * through a launcher that may be empty or may lower its descriptor limit first.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace fault {

long raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Reading the limit back makes the result the one in force, even if the kernel refused the
  // change.
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

int countEntries(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skipping names that start with a dot leaves out "." and "..", which readdir also returns.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

int waitForCount(const std::function<int()>& probe, int want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int seen = probe();
  // The probe has already run once, so even a zero limit yields a real value.
  while (seen != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = probe();
  }
  return seen;
}

int settledCount(const std::function<int()>& probe) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + std::chrono::seconds(30);
  int value = probe();
  auto since = Clock::now();
  while (Clock::now() - since < std::chrono::seconds(1) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = probe();
    if (now != value) {
      value = now;
      // A change restarts the one-second wait; a value still moving at 30 s is returned as last
      // seen.
      since = Clock::now();
    }
  }
  return value;
}

std::vector<std::string> withDescriptorLimit(int limit) {
  std::string both = std::to_string(limit);
  // A limit of 64 gives "--nofile=64:64", soft then hard; "--" ends prlimit's own options, so what
  // follows is the command.
  return {"/usr/bin/prlimit", "--nofile=" + both + ":" + both, "--"};
}

namespace {

testsupport::SunnyCommand commandIn(const testsupport::TempDir& dir,
                                    std::vector<std::string> launcher) {
  auto command = testsupport::sunnyCommand(SUNNY_BINARY, dir.path());
  command.launcher = std::move(launcher);
  return command;
}

}  // namespace

Sunny::Sunny(const testsupport::TempDir& dir, std::vector<std::string> launcher)
    : testsupport::Sunny(commandIn(dir, std::move(launcher))) {}

bool Sunny::running() { return child().wait(std::chrono::milliseconds(0)) == -1; }

int Sunny::openDescriptors() const {
  // The directory is opened by the test process, so the descriptor used for counting is not in the
  // count.
  return countEntries("/proc/" + std::to_string(pid()) + "/fd");
}

int Sunny::threads() const { return countEntries("/proc/" + std::to_string(pid()) + "/task"); }

long Sunny::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Dropping the six characters of "VmRSS:" leaves padding, which stol skips, and a unit, at
    // which it stops.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int Sunny::stop(std::chrono::milliseconds limit) {
  child().signal(SIGTERM);
  return child().wait(limit);
}

void ClientSet::closeAll() {
  for (int fd : fds_) close(fd);
  // Emptying the list keeps the destructor from closing the same numbers again after an explicit
  // call.
  fds_.clear();
}

std::string get(const std::string& target, bool close) {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

std::string header(const testsupport::Response& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

int connectSlowReader(int port, int bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the window offered from the start is small.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setReceiveTimeout(fd, std::chrono::seconds(60));
  sockaddr_in loopback{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
  if (connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0) return fd;
  close(fd);
  return -1;
}

void setReceiveTimeout(int fd, std::chrono::seconds limit) {
  // A limit of zero would turn the timeout off, and reads would block without end.
  timeval t{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

void resetAndClose(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

}  // namespace fault
