// Test support for the server's tests.
#include "platform/http/core/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace http::testing {

Client::Client(int port) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{10, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fd_.reset();
  }
}

void Client::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

void Client::finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

bool Client::fill() {
  char buffer[65536];
  ssize_t n;
  // A signal may interrupt the wait.
  while ((n = ::recv(fd_.get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string Client::take(std::size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string Client::readAll() {
  while (fill()) {
  }
  return take(pending_.size());
}

std::string Client::readBytes(std::size_t n) {
  while (pending_.size() < n && fill()) {
  }
  return take(n);
}

bool Client::closedByServer(std::chrono::milliseconds limit) {
  pollfd readable{fd_.get(), POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<Client::Response> Client::readResponse(bool head) {
  Response response =
      testsupport::readResponse(fd_.get(), pending_, head, std::chrono::seconds(10));
  if (!response.complete) return std::nullopt;
  return response;
}

std::string maskDate(std::string text) {
  for (std::size_t at = text.find("Date: "); at != std::string::npos;
       at = text.find("Date: ", at + 1)) {
    std::size_t value = at + 6;
    text.replace(value, text.find("\r\n", value) - value, "<date>");
  }
  return text;
}

FirstCpus::FirstCpus(int count) {
  sched_getaffinity(0, sizeof allowed_, &allowed_);
  cpu_set_t first;
  CPU_ZERO(&first);
  for (int cpu = 0; cpu < CPU_SETSIZE && count_ < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed_)) {
      CPU_SET(cpu, &first);
      ++count_;
    }
  }
  sched_setaffinity(0, sizeof first, &first);
}

FirstCpus::~FirstCpus() { sched_setaffinity(0, sizeof allowed_, &allowed_); }

RunningServer::RunningServer(Handler handler, std::chrono::milliseconds stopTimeout)
    : server_(ServerOptions{stopTimeout, false}) {
  if (auto error = server_.listen("127.0.0.1:0"); !error.ok())
    throw std::runtime_error(error->message());
  port_ = server_.port();
  serving_ = std::thread([this, handler = std::move(handler)] {
    // A listener of the test's own keeps accepting until the stop.
    (void)server_.serve(handler);
  });
}

RunningServer::~RunningServer() {
  if (!stopped_) stopAndWait();
}

std::chrono::milliseconds RunningServer::stopAndWait() {
  auto start = std::chrono::steady_clock::now();
  server_.stop();
  serving_.join();
  stopped_ = true;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace http::testing
