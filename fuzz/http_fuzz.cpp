// Fuzzes the HTTP event loop with whole byte streams, several requests each: the incremental
// request reader, the connection's state machine, the router, response completion and the
// server's own answers, over a socket pair. The answers are read back as a
// stream of responses and checked:
// - the stream parses into whole responses with nothing left over;
// - every request the handler saw is answered exactly once, in order, with its body;
// - a response of the server's own (400, 431, 501, 417) is the last one, and nothing
//   follows a response that ends its connection;
// - every completed response carries Date (the answers to unreadable requests need not).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "platform/http/core/loop.h"
#include "platform/router/router.h"
#include "platform/text/ascii.h"

namespace {

using fuzz::require;

// What the handler was asked, in the order asked.
struct Call {
  bool head = false;
  bool http10 = false;
  bool handled = false;  // reached the route's handler (not redirected)
  std::string body;      // what the handler wrote
};

std::vector<Call> calls;  // of the current input; the connection runs on this thread

// Bodies around the sizes that decide framing and sniffing.
constexpr std::size_t kBodySizes[] = {0, 1, 511, 512, 2048, 2049, 9000};

// Writes a body chosen by the path: its size by a hash of the path, its bytes from the
// path; "/404" paths answer 404 with no body, like the front-end handler's not-found.
void pathHandler(http::ResponseWriter& w, const http::Request& r) {
  Call& call = calls.back();
  call.handled = true;
  if (r.path.starts_with("/404")) {
    w.setStatus(404);
    return;
  }
  std::size_t hash = 0;
  for (unsigned char c : r.path) hash = hash * 31 + c;
  std::size_t size = kBodySizes[hash % std::size(kBodySizes)];
  std::string body;
  while (body.size() < size) body.append(r.path);
  body.resize(size);
  call.body = body;
  if (r.hasQuery && size > 1) {  // in two writes
    w.write(std::string_view(body).substr(0, size / 2));
    w.write(std::string_view(body).substr(size / 2));
  } else {
    w.write(body);
  }
}

// The loop every input runs on.
http::Loop& loop() {
  // Never destroyed, like the loop: it serves until the process ends.
  static auto& made = *[] {
    auto* serverSide = new http::LoopShared;
    static router::Router router;
    router.handlePrefix("/", pathHandler);
    serverSide->handler = [](http::ResponseWriter& w, const http::Request& r) {
      w.header().set("X-Seq", std::to_string(calls.size()));
      calls.push_back({r.method == "HEAD", r.versionMinor == 0, false, {}});
      router(w, r);
    };
    return new http::Loop(*serverSide, -1);
  }();
  return made;
}

// The client side: sends the input (then half-closes) while reading everything the server
// answers, until the server closes.
std::string converse(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string received;
  std::size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  char buffer[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) {
      if (errno == EINTR) continue;
      fuzz::fail("the server neither answered nor closed within 10 s");
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return received;
      }
    }
  }
}

// One response read back from the stream.
struct Parsed {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool closeDelimited = false;
};

std::optional<std::size_t> parseChunked(std::string_view stream, std::string& body) {
  std::size_t at = 0;
  for (;;) {
    std::size_t lineEnd = stream.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string sizeText(stream.substr(at, lineEnd - at));
    char* end = nullptr;
    unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
    if (sizeText.empty() || *end != '\0') return std::nullopt;
    at = lineEnd + 2;
    if (size == 0) return stream.substr(at, 2) == "\r\n" ? std::optional(at + 2) : std::nullopt;
    if (stream.size() - at < size + 2) return std::nullopt;
    body.append(stream.substr(at, size));
    at += size;
    if (stream.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
}

// Reads one response from the front of stream; `head` says its request was HEAD. Returns
// the bytes it took, or nothing when the stream does not hold a whole response there.
std::optional<std::size_t> parseResponse(std::string_view stream, bool head, Parsed& out) {
  std::size_t headEnd = stream.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || !stream.starts_with("HTTP/1.1 ")) return std::nullopt;
  std::string_view header = stream.substr(0, headEnd + 2);
  out.status = std::atoi(std::string(header.substr(9, 3)).c_str());
  std::size_t lineStart = header.find("\r\n") + 2;
  while (lineStart < header.size()) {
    std::size_t lineEnd = header.find("\r\n", lineStart);
    std::string_view line = header.substr(lineStart, lineEnd - lineStart);
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    out.headers.add(line.substr(0, colon), line.substr(colon + 2));
    lineStart = lineEnd + 2;
  }
  std::size_t bodyStart = headEnd + 4;
  std::string_view rest = stream.substr(bodyStart);
  if (head || out.status < 200 || out.status == 204 || out.status == 304) return bodyStart;
  if (platform::text::equalFold(out.headers.get("Transfer-Encoding"), "chunked")) {
    auto used = parseChunked(rest, out.body);
    return used ? std::optional(bodyStart + *used) : std::nullopt;
  }
  if (out.headers.has("Content-Length")) {
    std::size_t length =
        std::strtoull(std::string(out.headers.get("Content-Length")).c_str(), nullptr, 10);
    if (rest.size() < length) return std::nullopt;
    out.body.assign(rest.substr(0, length));
    return bodyStart + length;
  }
  out.closeDelimited = true;
  out.body.assign(rest);
  return stream.size();
}

bool endsConnection(const Parsed& response, const Call* call) {
  std::string_view connection = response.headers.get("Connection");
  if (platform::text::equalFold(connection, "close") || response.closeDelimited) return true;
  return call != nullptr && call->http10 && !platform::text::equalFold(connection, "keep-alive");
}

void checkAnswers(std::string_view stream) {
  std::size_t answered = 0;
  bool ended = false;
  while (!stream.empty()) {
    require(!ended, "bytes after a response that ended the connection");
    const Call* call = answered < calls.size() ? &calls[answered] : nullptr;
    Parsed response;
    auto used = parseResponse(stream, false, response);
    if (call != nullptr && call->head && response.headers.has("X-Seq")) {
      response = {};
      used = parseResponse(stream, true, response);
    }
    require(used.has_value(), "the answer stream does not parse into whole responses");
    stream.remove_prefix(*used);
    std::string_view seq = response.headers.get("X-Seq");
    if (seq.empty()) {  // the server's own answer
      int s = response.status;
      require(s == 200 || s == 400 || s == 417 || s == 431 || s == 501,
              "an unexpected status from the server itself");
      if (s == 200 || s == 417) require(response.headers.has("Date"), "a response without Date");
      if (s != 200) {
        require(stream.empty(), "a response follows the server's own error answer");
        require(response.headers.get("Connection") == "close", "an error answer keeps the link");
      }
      ended = ended || endsConnection(response, nullptr);
      continue;
    }
    require(call != nullptr && seq == std::to_string(answered), "a response out of order");
    require(response.headers.has("Date"), "a response without Date");
    if (call->handled && !call->head) require(response.body == call->body, "a wrong body");
    if (!call->handled) require(response.status == 301, "an unhandled request not redirected");
    ended = endsConnection(response, call);
    ++answered;
  }
  require(answered == calls.size(), "a request the handler saw was not answered");
}

// Serves the input on the loop and checks what came back.
void serveOn(http::Loop& serving, std::string_view input) {
  calls.clear();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  std::string answers;
  std::thread client([&] {
    answers = converse(fds[1], input);
    ::close(fds[1]);
  });
  serving.adopt(platform::Descriptor(fds[0]), "127.0.0.1:1");
  while (serving.connectionCount() > 0) serving.turn(1000);
  client.join();
  checkAnswers(answers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  serveOn(loop(), input);
  return 0;
}
