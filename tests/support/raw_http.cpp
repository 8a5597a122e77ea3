// Test support: a raw HTTP/1.x client.
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace testsupport {
using Clock = std::chrono::steady_clock;

// Speaks HTTP/1.x over plain loopback sockets, sending the caller's bytes unchanged and parsing
// what returns. Request ties the steps together: connect with retries, send, read one response,
// close. Reading functions turn their limit into one deadline at the start, so slow, piecemeal
// data can't extend it. The response parser works on a buffer owned by the caller, which must be
// passed again for the next response on the same connection because it may already hold that
// response's first bytes.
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
    // The deadline is tested after the attempt, so even a zero limit tries once.
    if (fd >= 0 || Clock::now() >= end) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A short send advances the offset and the loop sends the rest.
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
    // Rounding up keeps a remaining fraction of a millisecond from becoming 0, which would report
    // a time-out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return ETIMEDOUT;
    // Readiness from poll is no guarantee that data is there, so the read must not block; EAGAIN
    // and EINTR go round again under the same deadline.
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
  // The buffer is searched before the socket is read, since an earlier call may have left a whole
  // response in it.
  while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, end)) return r;
  }
  r.head = buf.substr(0, hdrEnd + 4);
  buf.erase(0, hdrEnd + 4);
  const std::string head_ = r.head.substr(0, hdrEnd);
  size_t lineEnd = head_.find("\r\n");
  r.statusLine = head_.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the minimum length; a
  // shorter line leaves status at 0.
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
      // A repeated field name keeps only its last value here; the raw text in head still shows
      // them all.
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  // These responses end at the blank line whatever their fields say, so a HEAD reply's
  // Content-Length must not start a wait for a body.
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
    r.chunked = true;
    for (;;) {
      size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        if (!readMore(fd, buf, end)) return r;
      }
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives
      // 26.
      size_t size = std::stoul(buf.substr(0, e), nullptr, 16);
      // A chunk spans its size line, data and two CRLFs: for "5\r\nhello\r\n", e is 1 and 1 + 2 +
      // 5 + 2 = 10 bytes are needed.
      while (buf.size() < e + 2 + size + 2) {
        if (!readMore(fd, buf, end)) return r;
      }
      r.body += buf.substr(e + 2, size);
      buf.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
    r.complete = true;
  } else {
    // With neither framing field, the body runs until the peer closes, so nothing is left over for
    // another response.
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
  // A failed connection gives a default Response, recognisable by status 0 and complete being
  // false.
  if (fd < 0) return {};
  sendAll(fd, rawRequest);
  std::string pending;
  Response r = readResponse(fd, pending, head);
  close(fd);
  return r;
}

}  // namespace testsupport
