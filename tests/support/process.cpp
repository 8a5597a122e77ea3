// Test support: child processes, temporary directories and a raw HTTP/1.x client.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "sunny-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again: tests may have taken permissions away.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Child::Child(const std::string& binary, const std::vector<std::string>& args, const fs::path& cwd,
             const std::map<std::string, std::string>& env, Output output) {
  int errPipe[2], outPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (output == Output::goneReader) {
    close(errPipe[0]);
    close(outPipe[0]);
    errPipe[0] = outPipe[0] = -1;
    dup3(errPipe[1], outPipe[1], O_CLOEXEC);
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(errPipe[1]);
  close(outPipe[1]);
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
}

Child::~Child() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) close(errFd_);
  if (outFd_ >= 0) close(outFd_);
}

void Child::signal(int sig) const { kill(pid_, sig); }

void Child::drain(int timeoutMs) {
  pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? err_ : out_).append(buf, static_cast<size_t>(n));
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (status_ < 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= end) return -1;
    drain(10);
  }
  for (int i = 0; i < 20; ++i) drain(5);  // whatever is left in the pipes
  return status_;
}

bool Child::waitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() >= end) return false;
    if (status_ < 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        for (int i = 0; i < 20; ++i) drain(5);
        return err_.find(needle) != std::string::npos;
      }
    }
    drain(10);
  }
  return true;
}

std::string Child::stderrText() {
  drain(0);
  return err_;
}

std::string Child::stdoutText() {
  drain(0);
  return out_;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectWhenReady(int port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    int fd = connectTo(port);
    if (fd >= 0 || Clock::now() >= end) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads more bytes into `buf`; false on close, error or time-out.
bool readMore(int fd, std::string& buf, Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string readUntilClose(int fd, std::chrono::milliseconds limit) {
  std::string buf;
  auto end = Clock::now() + limit;
  while (readMore(fd, buf, end)) {
  }
  return buf;
}

int readToTheEnd(int fd, std::string& bytes, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return ETIMEDOUT;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR && errno != EAGAIN) {
      return errno;
    }
  }
}

Response readResponse(int fd, std::string& buf, bool head, std::chrono::milliseconds limit) {
  Response r;
  auto end = Clock::now() + limit;
  size_t hdrEnd;
  while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, end)) return r;
  }
  std::string head_ = buf.substr(0, hdrEnd);
  buf.erase(0, hdrEnd + 4);
  size_t lineEnd = head_.find("\r\n");
  r.statusLine = head_.substr(0, lineEnd);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
  while (pos < head_.size()) {
    size_t e = head_.find("\r\n", pos);
    if (e == std::string::npos) e = head_.size();
    std::string line = head_.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) {
    r.complete = true;
  } else if (r.headers.count("content-length")) {
    size_t len = std::stoul(r.headers["content-length"]);
    while (buf.size() < len) {
      if (!readMore(fd, buf, end)) return r;
    }
    r.body = buf.substr(0, len);
    buf.erase(0, len);
    r.complete = true;
  } else if (lower(r.headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        if (!readMore(fd, buf, end)) return r;
      }
      size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
      while (buf.size() < e + 2 + size + 2) {
        if (!readMore(fd, buf, end)) return r;
      }
      r.body += buf.substr(e + 2, size);
      buf.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
    r.complete = true;
  } else {
    while (readMore(fd, buf, end)) {
    }
    r.body = buf;
    buf.clear();
    r.complete = true;
  }
  return r;
}

Response request(int port, const std::string& rawRequest, bool head) {
  int fd = connectWhenReady(port, std::chrono::seconds(5));
  if (fd < 0) return {};
  sendAll(fd, rawRequest);
  std::string pending;
  Response r = readResponse(fd, pending, head);
  close(fd);
  return r;
}

}  // namespace testsupport
