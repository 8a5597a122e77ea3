// Request reading over Boost.Beast's request parser. Beast checks the request line, field
// syntax and Content-Length/Transfer-Encoding framing; this file adds the header size
// limit, bare LF and line-folding rejection, the Host rules, the transfer-coding rule and
// the request-target forms.
#include "platform/http/wire/request_reader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;
using platform::text::lowerAscii;

namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using beast_string = boost::beast::string_view;

constexpr std::size_t kReadSize = 16384;
// Room for one header section at the limit plus one read beyond it.
constexpr std::size_t kBufferLimit = kHeaderLimit + kReadSize;

std::string_view view(beast_string s) { return {s.data(), s.size()}; }

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Returns the length of a leading "scheme://", or 0 when the text does not start with one.
std::size_t schemePrefix(std::string_view target) {
  std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  char first = lowerAscii(target[0]);
  if (first < 'a' || first > 'z') return 0;
  if (!std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon),
                   isSchemeChar)) {
    return 0;
  }
  return colon;
}

// Host field values: a registered name, an IPv4 address or a bracketed IPv6 literal, with
// an optional port.
bool validHostValue(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
  });
}

// Splits "path?query" into the decoded path and the raw query.
bool fillPathAndQuery(std::string_view rest, Request& req) {
  std::size_t question = rest.find('?');
  req.hasQuery = question != std::string_view::npos;
  if (req.hasQuery) {
    req.rawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  return !platform::text::percentDecode(rest, req.path);  // no malformed escape
}

// Returns true iff data holds, at or after `from`, a LF that no CR precedes.
bool hasBareLf(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (i == 0 || data[i - 1] != '\r') return true;
  }
  return false;
}

// The field lines of a checked header section: what follows the request line, without the
// empty line that ends the section.
std::string_view fieldLines(std::string_view header) {
  const std::size_t start = header.find("\r\n") + 2;
  return header.substr(start, header.size() - 2 - start);
}

bool hasLineFolding(std::string_view header) {
  for (std::size_t i = header.find("\r\n"); i != std::string_view::npos;
       i = header.find("\r\n", i + 2)) {
    if (i + 2 < header.size() && (header[i + 2] == ' ' || header[i + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

bool parseTarget(Request& req) {
  std::string_view target = req.target;
  req.scheme.clear();
  req.host.clear();
  req.path.clear();
  req.rawQuery.clear();
  req.hasQuery = false;
  if (target == "*") {
    req.form = TargetForm::asterisk;
    req.path.assign(1, '*');  // not from a literal: GCC 12 sees a false overlap there
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    req.form = TargetForm::origin;
    return fillPathAndQuery(target, req);
  }
  if (std::size_t colon = schemePrefix(target); colon != 0) {
    req.form = TargetForm::absolute;
    req.scheme.assign(target.substr(0, colon));
    std::string_view rest = target.substr(colon + 3);
    std::size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
    req.host.assign(rest.substr(0, authorityEnd));
    return fillPathAndQuery(rest.substr(authorityEnd), req);
  }
  if (req.method == "CONNECT" && !target.empty() &&
      target.find_first_of("/?#") == std::string_view::npos) {
    req.form = TargetForm::authority;
    req.host.assign(target);
    return true;
  }
  return false;
}

// Beast's parser with callbacks that fill a Request's request line directly and note the
// framing fields; bodies are counted and dropped.
class RequestReader::Parser {
 public:
  class Beast final : public beast_http::basic_parser<true> {
   public:
    explicit Beast(Request& req) : req_(req) {
      // The reader enforces the header limit itself, over the whole section.
      header_limit(static_cast<std::uint32_t>(kHeaderLimit + 64));
      body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    // Whether a Content-Length or a Transfer-Encoding field was parsed before a failure,
    // which tells the failure's reason.
    bool lengthSeen() const { return lengthSeen_; }
    bool codingSeen() const { return codingSeen_; }

   private:
    void on_request_impl(beast_http::verb, beast_string method, beast_string target, int version,
                         error_code&) override {
      req_.method.assign(view(method));
      req_.target.assign(view(target));
      req_.versionMajor = version / 10;
      req_.versionMinor = version % 10;
    }
    void on_response_impl(int, beast_string, int, error_code&) override {}
    void on_field_impl(beast_http::field field, beast_string, beast_string, error_code&) override {
      lengthSeen_ = lengthSeen_ || field == beast_http::field::content_length;
      codingSeen_ = codingSeen_ || field == beast_http::field::transfer_encoding;
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast_string body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast_string, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast_string body, error_code&) override {
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request& req_;
    bool lengthSeen_ = false;
    bool codingSeen_ = false;
  };

  // Starts a new message.
  void reset(Request& req) {
    beast.emplace(req);
    headerBytes = 0;
    bodyFailed = false;
    seen = 0;
  }

  std::optional<Beast> beast;
  std::size_t headerBytes = 0;  // bytes of the current header section taken by the parser
  bool bodyFailed = false;      // the body bytes already fed were malformed
  // Body bytes at the front of the buffer that the parser has looked at without taking them
  // (a chunk line in part): it expects them again, with more, next time.
  std::size_t seen = 0;
  error_code error;  // the last error the parser reported
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {}

RequestReader::~RequestReader() = default;

std::string_view RequestReader::buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }

void RequestReader::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> RequestReader::space() {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    capacity_ = kReadSize;
  }
  if (end_ == capacity_) {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (capacity_ < kBufferLimit) {
      resize(std::min(capacity_ * 2, kBufferLimit));
    }
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void RequestReader::received(std::size_t n) { end_ += n; }

void RequestReader::resize(std::size_t capacity) {
  auto larger = std::make_unique_for_overwrite<char[]>(capacity);
  if (buffer_) std::memcpy(larger.get(), buffer_.get() + begin_, end_ - begin_);
  buffer_ = std::move(larger);
  capacity_ = capacity;
  end_ -= begin_;
  begin_ = 0;
}

bool RequestReader::shrink() {
  if (begin_ == end_ && capacity_ > kReadSize) resize(kReadSize);
  const bool large = largeHeaderSeen_;
  largeHeaderSeen_ = false;
  return large;
}

bool RequestReader::skipEmptyLines() {
  while (buffered().starts_with("\r\n")) consume(2);
  return buffered() != "\r";
}

ReadResult RequestReader::readHeader(Request& req, std::size_t& budget) {
  Parser& p = *parser_;
  if (!inHeader_) {
    req.headers.clear();
    req.method.clear();
    req.target.clear();
    p.reset(req);
    inHeader_ = true;
    taken_ = 0;
    scanned_ = 0;
  }
  // The header section stays in the buffer until it is complete, so that its raw bytes can
  // be checked; taken_ counts what the parser has already parsed of it.
  if (taken_ == 0 && !skipEmptyLines()) return {ReadOutcome::needMore, {}};
  std::string_view data = buffered();
  std::size_t allowed = std::min(data.size(), kHeaderLimit) - taken_;
  if (allowed > 0) {
    std::size_t used = p.beast->put(boost::asio::buffer(data.data() + taken_, allowed), p.error);
    // The parser looks no further than the end of a complete header section: the work is
    // the bytes up to there, or up to the end of those fed, that no earlier call scanned.
    const std::size_t scanEnd = taken_ + (p.beast->is_header_done() ? used : allowed);
    budget -= std::min(budget, scanEnd - std::min(scanEnd, std::max(taken_, scanned_)));
    taken_ += used;
    if (p.beast->is_header_done()) {
      inHeader_ = false;
      largeHeaderSeen_ = largeHeaderSeen_ || taken_ > kReadSize;
      req.headers.assign(fieldLines(data.substr(0, taken_)));
      ReadResult result = checkHeader(req, taken_);
      consume(taken_);
      if (result.outcome == ReadOutcome::ok) p.beast->eager(true);
      return result;
    }
    std::size_t fedEnd = taken_ + allowed - used;
    if (hasBareLf(data.substr(0, fedEnd), scanned_)) {
      inHeader_ = false;
      return {ReadOutcome::malformed, "bare LF line ending"};
    }
    if (p.error != beast_http::error::need_more) {
      inHeader_ = false;
      return failure();
    }
    scanned_ = fedEnd;
  }
  if (data.size() >= kHeaderLimit) {
    inHeader_ = false;
    return {ReadOutcome::tooLarge, {}};
  }
  return {ReadOutcome::needMore, {}};
}

ReadResult RequestReader::failure() const {
  const error_code& e = parser_->error;
  bool hasLength = parser_->beast->lengthSeen();
  bool hasCoding = parser_->beast->codingSeen();
  if (e == beast_http::error::bad_transfer_encoding) {
    if (hasLength) return {ReadOutcome::malformed, "both Content-Length and Transfer-Encoding"};
    return {ReadOutcome::unsupportedTransferCoding, {}};
  }
  if (e == beast_http::error::bad_content_length) {
    if (hasCoding) return {ReadOutcome::malformed, "both Content-Length and Transfer-Encoding"};
    if (hasLength) return {ReadOutcome::malformed, "conflicting Content-Length"};
    return {ReadOutcome::malformed, "invalid Content-Length"};
  }
  if (e == beast_http::error::bad_field) return {ReadOutcome::malformed, "invalid header name"};
  if (e == beast_http::error::bad_value) return {ReadOutcome::malformed, "invalid header value"};
  if (e == beast_http::error::bad_line_ending) {
    return {ReadOutcome::malformed, "invalid line ending"};
  }
  if (e == beast_http::error::header_limit) return {ReadOutcome::tooLarge, {}};
  return {ReadOutcome::malformed, "malformed request line"};
}

ReadResult RequestReader::checkHeader(Request& req, std::size_t headerBytes) const {
  if (hasLineFolding(buffered().substr(0, headerBytes))) {
    return {ReadOutcome::malformed, "obsolete line folding"};
  }
  int hosts = 0;
  bool validHosts = true;
  for (std::string_view host : req.headers.values("Host")) {
    ++hosts;
    validHosts = validHosts && validHostValue(host);
  }
  int codings = 0;
  bool chunkedOnly = true;
  for (std::string_view coding : req.headers.values("Transfer-Encoding")) {
    ++codings;
    chunkedOnly = chunkedOnly && equalFold(coding, "chunked");
  }
  if (hosts > 1) return {ReadOutcome::malformed, "too many Host headers"};
  if (hosts == 0 && req.versionMinor >= 1) {
    return {ReadOutcome::malformed, "missing required Host header"};
  }
  if (!validHosts) return {ReadOutcome::malformed, "malformed Host header"};
  if (!parseTarget(req)) return {ReadOutcome::malformed, "invalid request target"};
  if (codings > 1 || !chunkedOnly) return {ReadOutcome::unsupportedTransferCoding, {}};
  return {};
}

bool RequestReader::bodyPending() const {
  return !parser_->bodyFailed && !parser_->beast->is_done();
}

BodyProgress RequestReader::discardBody() {
  std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  return discardBody(unbounded);
}

BodyProgress RequestReader::discardBody(std::size_t& budget) {
  Parser& p = *parser_;
  while (!p.bodyFailed && !p.beast->is_done() && hasBuffered() && budget > 0) {
    std::string_view data = buffered();
    // The parser is never shown less than it has already seen of a line, and the work of
    // a call is what it shows for the first time.
    const std::size_t seenBefore = p.seen;
    std::size_t window = std::min(data.size(), std::max(budget, seenBefore));
    std::size_t used = p.beast->put(boost::asio::buffer(data.data(), window), p.error);
    // A line longer than the budget (a chunk line with extensions, the trailers): the window
    // grows until it holds the line, so that the body always moves on.
    while (used == 0 && p.error == beast_http::error::need_more && window < data.size()) {
      window = std::min(data.size(), window * 2);
      used = p.beast->put(boost::asio::buffer(data.data(), window), p.error);
    }
    p.seen = window - used;
    budget -= std::min(budget, window - std::min(window, seenBefore));
    consume(used);
    if (p.error == beast_http::error::need_more || (!p.error && used == 0)) break;
    if (p.error) p.bodyFailed = true;
  }
  if (p.bodyFailed) return BodyProgress::failed;
  return p.beast->is_done() ? BodyProgress::done : BodyProgress::needMore;
}

}  // namespace http
