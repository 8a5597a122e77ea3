// Response completion and the server's own answers.
#include "platform/http/response.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sniff/sniff.h"
#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The Date text, formatted at most once a second on each thread.
std::string_view currentDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedText = formatHttpDate(now);
    cachedSecond = now;
  }
  return cachedText;
}

// Fields the server writes itself; a handler's own values for them are not sent.
bool serverOwnsField(std::string_view name) {
  static constexpr std::string_view owned[] = {"Content-Length", "Transfer-Encoding", "Connection"};
  return std::any_of(std::begin(owned), std::end(owned),
                     [&](std::string_view field) { return equalFold(name, field); });
}

// The line that starts a chunk of n bytes, e.g. "800\r\n".
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(std::size_t n)
      : length_(static_cast<std::size_t>(std::snprintf(text_, sizeof text_, "%zx\r\n", n))) {}
  std::string_view view() const { return {text_, length_}; }

 private:
  char text_[24];
  std::size_t length_;
};

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCrlf);
}

}  // namespace

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::string readFailureAnswer(const ReadResult& result) {
  std::string status;
  std::string body;
  switch (result.outcome) {
    case ReadOutcome::tooLarge:
      status = body = "431 Request Header Fields Too Large";
      break;
    case ReadOutcome::unsupportedTransferCoding:
      status = "501 Not Implemented";
      body = "Unsupported transfer encoding";
      break;
    default:
      status = "400 Bad Request";
      if (!result.reason.empty()) status.append(": ").append(result.reason);
      body = status;
      break;
  }
  std::string answer = "HTTP/1.1 " + status + "\r\n";
  appendField(answer, "Content-Type", kTextType);
  appendField(answer, "Connection", "close");
  appendField(answer, "Date", currentDate());
  return answer.append(kCrlf).append(body);
}

bool requestAllowsPersistence(const Request& req) {
  if (req.versionMinor >= 1) return !headerHasToken(req.headers, "Connection", "close");
  return headerHasToken(req.headers, "Connection", "keep-alive") &&
         !req.headers.has("Transfer-Encoding");
}

Response::Response(int fd, const std::atomic<bool>& keepAlives) : fd_(fd), keepAlives_(keepAlives) {
  body_.reserve(kResponseBuffer);
}

void Response::start(const Request& req, bool mayPersist, bool forceClose) {
  req_ = &req;
  headers_.clear();
  status_ = 0;
  persist_ = mayPersist;
  forceClose_ = forceClose;
  headOnly_ = req.method == "HEAD";
  streaming_ = false;
  failed_ = false;
  wroteBody_ = false;
  body_.clear();
}

void Response::setStatus(int code) {
  if (status_ == 0 && code >= 100 && code <= 999) status_ = code;
}

bool Response::bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

Headers& Response::header() {
  if (!wroteBody_) return headers_;
  lateHeaders_.clear();
  return lateHeaders_;
}

bool Response::write(std::string_view body) {
  if (status_ == 0) status_ = 200;
  wroteBody_ = true;
  if (failed_) return false;
  if (!bodyAllowed() || body.empty()) return true;
  if (streaming_) {
    if (headOnly_) return true;
    if (req_->versionMinor == 0) return send(body);
    return send(ChunkSizeLine(body.size()).view(), body, kCrlf);
  }
  if (body_.size() + body.size() <= kResponseBuffer) {
    body_.append(body);
    return true;
  }
  return startStreaming(body);
}

int Response::writeFile(int fd, std::size_t size) {
  if (streaming_ || failed_ || (status_ != 0 && !bodyAllowed())) {
    return ResponseWriter::writeFile(fd, size);
  }
  if (body_.size() + size <= kResponseBuffer) {
    const std::size_t buffered = body_.size();
    body_.resize(buffered + size);
    const long got = readFileAt(fd, body_.data() + buffered, size, 0);
    body_.resize(buffered + static_cast<std::size_t>(std::max(got, 0L)));
    if (got < 0) return errno;
    if (status_ == 0) status_ = 200;
    wroteBody_ = true;
    return 0;
  }
  std::array<char, sniff::kWindow> first;
  const long got = readFileAt(fd, first.data(), std::min(size, first.size()), 0);
  if (got < 0) return errno;
  if (status_ == 0) status_ = 200;
  wroteBody_ = true;
  streamFile(fd, size, {first.data(), static_cast<std::size_t>(got)});
  return 0;
}

void Response::streamFile(int fd, std::size_t size, std::string_view first) {
  std::array<char, sniff::kWindow> window{};
  const std::size_t fromBuffer = std::min(body_.size(), window.size());
  std::memcpy(window.data(), body_.data(), fromBuffer);
  const std::size_t fromFile = std::min(first.size(), window.size() - fromBuffer);
  std::memcpy(window.data() + fromBuffer, first.data(), fromFile);
  streaming_ = true;
  buildHead(true, {window.data(), fromBuffer + fromFile});
  if (headOnly_) {
    send(head_);
    return;
  }
  if (req_->versionMinor == 0) {
    if (send(head_, body_)) sendFileBytes(fd, size);
    return;
  }
  head_.append(ChunkSizeLine(body_.size() + size).view());
  if (send(head_, body_) && sendFileBytes(fd, size)) send(kCrlf);
}

bool Response::sendFileBytes(int fd, std::size_t size) {
  // sendfile has no MSG_NOSIGNAL: SIGPIPE is held back on this thread while it runs, and one
  // raised by a client that left is taken before it is let through again.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  off_t offset = 0;
  bool complete = true;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t sent = ::sendfile(fd_, fd, &offset, size - static_cast<std::size_t>(offset));
    if (sent < 0 && errno == EINTR) continue;
    // Nothing sent: the file ended early, so the promised framing cannot be kept.
    if (sent <= 0) {
      complete = false;
      break;
    }
  }
  if (!complete && errno == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  failed_ = failed_ || !complete;
  return complete;
}

// Sends the headers without a length and the buffered bytes plus `body` as the first piece.
bool Response::startStreaming(std::string_view body) {
  std::array<char, sniff::kWindow> window{};
  std::size_t fromBuffer = std::min(body_.size(), window.size());
  std::memcpy(window.data(), body_.data(), fromBuffer);
  std::size_t fromBody = std::min(body.size(), window.size() - fromBuffer);
  std::memcpy(window.data() + fromBuffer, body.data(), fromBody);
  streaming_ = true;
  buildHead(true, {window.data(), fromBuffer + fromBody});
  if (headOnly_) return send(head_);
  if (req_->versionMinor == 0) return send(head_, body_, body);
  head_.append(ChunkSizeLine(body_.size() + body.size()).view());
  return send(head_, body_, body, kCrlf);
}

bool Response::finish() {
  if (status_ == 0) status_ = 200;
  if (!failed_) {
    if (!streaming_) {
      buildHead(false, std::string_view(body_).substr(0, sniff::kWindow));
      send(head_, headOnly_ || !bodyAllowed() ? std::string_view() : std::string_view(body_));
    } else if (!headOnly_ && req_->versionMinor >= 1) {
      send("0\r\n\r\n");
    }
  }
  return !failed_ && persist_ && keepAlives_.load();
}

void Response::buildHead(bool streaming, std::string_view window) {
  // Persistence is decided when the headers are written: the request, a forced close or
  // the stop end the connection after this response, and so does, for HTTP/1.0, a
  // response without Content-Length.
  bool hasLength = bodyAllowed() && !streaming;
  persist_ =
      persist_ && !forceClose_ && (hasLength || req_->versionMinor >= 1) && keepAlives_.load();
  head_.assign("HTTP/1.1 ");
  char code[8];
  int n = std::snprintf(code, sizeof code, "%03d ", status_);
  head_.append(code, static_cast<std::size_t>(n)).append(statusText(status_)).append(kCrlf);
  for (const auto& [name, value] : headers_.fields()) {
    if (!serverOwnsField(name)) appendField(head_, name, value);
  }
  if (!persist_ && (forceClose_ || req_->versionMinor >= 1)) {
    appendField(head_, "Connection", "close");
  } else if (persist_ && req_->versionMinor == 0) {
    appendField(head_, "Connection", "keep-alive");
  }
  if (!window.empty() && bodyAllowed() && !headers_.has("Content-Type")) {
    appendField(head_, "Content-Type", sniff::contentType(window));
  }
  if (!headers_.has("Date")) appendField(head_, "Date", currentDate());
  if (hasLength) {
    appendField(head_, "Content-Length", std::to_string(body_.size()));
  } else if (bodyAllowed() && req_->versionMinor >= 1) {
    appendField(head_, "Transfer-Encoding", "chunked");
  }
  head_.append(kCrlf);
}

bool sendAll(int fd, std::string_view a, std::string_view b, std::string_view c,
             std::string_view d) {
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  for (std::string_view piece : {a, b, c, d}) {
    if (!piece.empty()) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = parts.data();
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

bool Response::send(std::string_view a, std::string_view b, std::string_view c,
                    std::string_view d) {
  failed_ = failed_ || !sendAll(fd_, a, b, c, d);
  return !failed_;
}

}  // namespace http
