// Response completion: framing, persistence and the head of every handler's response.
#include "platform/http/wire/response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/http/wire/own_answers.h"
#include "platform/sniff/sniff.h"
#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

namespace {

constexpr std::string_view kCrlf = "\r\n";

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

// The bytes that end one chunk and start the next, of n bytes: "\r\n<hex>\r\n".
std::string nextChunkLine(off_t n) {
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "\r\n%llx\r\n", static_cast<unsigned long long>(n));
  return std::string(text, static_cast<std::size_t>(length));
}

// One read of fd from its start into `into`; a regular file's read comes back short only at
// its end. Returns the number of bytes read, or -1 with errno set.
long readOnce(int fd, std::string& into) {
  for (;;) {
    const ssize_t got = ::pread(fd, into.data(), into.size(), 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCrlf);
}

}  // namespace

bool PersistenceRule::headPersists(const PersistenceFacts& facts) const {
  const Request& req = facts.request;
  if (!facts.mayPersist || facts.forceClose) return false;
  const bool asked = req.versionMinor >= 1
                         ? !req.headers.hasToken("Connection", "close")
                         : facts.hasLength && req.headers.hasToken("Connection", "keep-alive") &&
                               !req.headers.hasToken("Connection", "close") &&
                               !req.headers.has("Transfer-Encoding");
  return goesOn(asked);
}

Response::Response(PersistenceRule persistence, DateCache& date)
    : persistence_(persistence), date_(date) {
  body_.reserve(kResponseBuffer);
}

void Response::start(MessageSink& out, const Request& req, Persistence persistence) {
  out.beginMessage();
  out_ = &out;
  req_ = &req;
  headers_.clear();
  status_ = 0;
  mayPersist_ = persistence == Persistence::asAsked;
  persist_ = false;
  forceClose_ = persistence == Persistence::closesAndSays;
  headOnly_ = req.method == "HEAD";
  streaming_ = false;
  chunkOpen_ = false;
  wroteBody_ = false;
  body_.clear();
  pending_ = {};
  sharedWhole_.reset();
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
  if (out_->failed()) return false;
  if (!bodyAllowed() || body.empty()) return true;
  if (streaming_) {
    if (headOnly_) return true;
    sendPending({}, false);
    if (req_->versionMinor == 0) {
      out_->send(body);
    } else {
      out_->send(chunkOpen_ ? kCrlf : std::string_view(), ChunkSizeLine(body.size()).view(), body);
      chunkOpen_ = true;
    }
    return !out_->failed();
  }
  if (body_.size() + body.size() <= kResponseBuffer) {
    body_.append(body);
    return true;
  }
  return startStreaming(body);
}

platform::MaybeError Response::writeFile(int fd, std::size_t size) {
  if (streaming_ || out_->failed() || (status_ != 0 && !bodyAllowed()) ||
      body_.size() + size <= kResponseBuffer) {
    return ResponseWriter::writeFile(fd, size);
  }
  // A small enough file is read whole, with one byte more to show at once whether it ends
  // at its size; a larger one only for sniffing.
  const bool whole = !headOnly_ && size <= kReadWhole;
  whole_.resize(whole ? size + 1 : std::min(size, sniff::kWindow));
  const long got = whole ? readOnce(fd, whole_) : readFileAt(fd, whole_.data(), whole_.size(), 0);
  if (got < 0) return platform::systemError(errno);
  const bool readWhole = whole && static_cast<std::size_t>(got) == size;
  // Held until the send ends, the file's own descriptor counts against the accept reserve.
  platform::Descriptor held = readWhole || headOnly_ ? platform::Descriptor() : out_->holdFile(fd);
  if (!held.valid() && !readWhole && !headOnly_) return platform::systemError(errno);
  if (status_ == 0) status_ = 200;
  wroteBody_ = true;
  if (readWhole) {
    keepWhole(std::string_view(whole_).substr(0, size));
  } else {
    streamFile(std::move(held), size,
               std::string_view(whole_).substr(0, static_cast<std::size_t>(got)));
  }
  return std::nullopt;
}

void Response::writeFileContent(std::shared_ptr<const std::string> content) {
  const std::size_t size = content->size();
  if (streaming_ || out_->failed() || (status_ != 0 && !bodyAllowed()) ||
      body_.size() + size <= kResponseBuffer) {
    write(*content);
    return;
  }
  if (status_ == 0) status_ = 200;
  wroteBody_ = true;
  if (headOnly_) return streamFile(platform::Descriptor(), size, *content);
  sharedWhole_ = std::move(content);
  keepWhole(*sharedWhole_);
}

std::string_view Response::sniffWindow(std::string_view more) {
  window_.assign(std::string_view(body_).substr(0, sniff::kWindow));
  window_.append(more.substr(0, sniff::kWindow - window_.size()));
  return window_;
}

void Response::streamFile(platform::Descriptor heldFile, std::size_t size, std::string_view first) {
  streaming_ = true;
  buildHead(Framing::streamed, sniffWindow(first));
  if (headOnly_) {
    out_->send(head_);
    return;
  }
  const bool chunked = req_->versionMinor >= 1;
  if (chunked) head_.append(ChunkSizeLine(body_.size() + size).view());
  head_.append(body_);
  out_->sendFile(std::move(head_), heldFile.release(), static_cast<off_t>(size),
                 chunked ? &nextChunkLine : nullptr);
  head_.clear();
  chunkOpen_ = chunked;
}

bool Response::startStreaming(std::string_view body) {
  streaming_ = true;
  buildHead(Framing::streamed, sniffWindow(body));
  if (headOnly_) {
    out_->send(head_);
  } else if (req_->versionMinor == 0) {
    out_->send(head_, body_, body);
  } else {
    head_.append(ChunkSizeLine(body_.size() + body.size()).view());
    out_->send(head_, body_, body);
    chunkOpen_ = true;
  }
  return !out_->failed();
}

// The last bytes of a response after which the connection ends go out with `more`: its end
// follows at once, and the kernel sends the two in one packet.
bool Response::finish() {
  if (status_ == 0) status_ = 200;
  const bool unavailable = status_ == 503 && !wroteBody_;
  if (unavailable) {
    out_->send(unavailableAnswer(date_.now(), headOnly_), {}, {}, {}, true);
  } else if (!streaming_) {
    buildHead(Framing::length, std::string_view(body_).substr(0, sniff::kWindow));
    out_->send(head_, headOnly_ || !bodyAllowed() ? std::string_view() : std::string_view(body_),
               {}, {}, endsConnection());
  } else if (!headOnly_ && req_->versionMinor >= 1) {
    if (!sendPending("\r\n0\r\n\r\n", endsConnection())) {
      out_->send(chunkOpen_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n", {}, {}, {}, endsConnection());
    }
  } else {
    sendPending({}, endsConnection());
  }
  out_->endMessage();
  return !unavailable && !out_->failed() && !endsConnection();
}

void Response::keepWhole(std::string_view content) {
  streaming_ = true;
  buildHead(Framing::streamed, sniffWindow(content));
  if (req_->versionMinor >= 1) head_.append(ChunkSizeLine(body_.size() + content.size()).view());
  pending_ = content;
}

bool Response::endsConnection() const { return !persistence_.goesOn(persist_); }

bool Response::sendPending(std::string_view end, bool last) {
  if (pending_.empty()) return false;
  out_->send(head_, body_, pending_, end, last);
  pending_ = {};
  sharedWhole_.reset();
  chunkOpen_ = req_->versionMinor >= 1;
  return true;
}

void Response::buildHead(Framing framing, std::string_view window) {
  const bool hasLength = bodyAllowed() && framing == Framing::length;
  persist_ = persistence_.headPersists({*req_, mayPersist_, forceClose_, hasLength});
  head_.assign("HTTP/1.1 ");
  // The code is three digits: setStatus takes 100-999 only.
  const char code[] = {static_cast<char>('0' + status_ / 100),
                       static_cast<char>('0' + status_ / 10 % 10),
                       static_cast<char>('0' + status_ % 10), ' '};
  head_.append(code, sizeof code).append(statusText(status_)).append(kCrlf);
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
  if (!headers_.has("Date")) appendField(head_, "Date", date_.now());
  if (hasLength) {
    appendField(head_, "Content-Length", std::to_string(body_.size()));
  } else if (bodyAllowed() && req_->versionMinor >= 1) {
    appendField(head_, "Transfer-Encoding", "chunked");
  }
  head_.append(kCrlf);
}

}  // namespace http
