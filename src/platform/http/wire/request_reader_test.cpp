// Request-target forms and their decoding, and reading requests one after another from a
// connection.
#include "platform/http/wire/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace http {
namespace {

struct TargetCase {
  std::string method;
  std::string target;
  bool valid;
  TargetForm form;
  std::string scheme;
  std::string host;
  std::string path;
  bool hasQuery;
  std::string rawQuery;
};

TEST(HttpTarget, FormsAreRecognisedAndPathsDecoded) {
  using F = TargetForm;
  const std::vector<TargetCase> cases = {
      {"GET", "/", true, F::origin, "", "", "/", false, ""},
      {"GET", "/a%20b/%2e%2e/x", true, F::origin, "", "", "/a b/../x", false, ""},
      {"GET", "/a/./b?", true, F::origin, "", "", "/a/./b", true, ""},
      {"GET", "/p?q=%41&r=?s", true, F::origin, "", "", "/p", true, "q=%41&r=?s"},
      {"GET", "/%2F%3f", true, F::origin, "", "", "//?", false, ""},
      {"GET", "*", true, F::asterisk, "", "", "*", false, ""},
      {"OPTIONS", "*", true, F::asterisk, "", "", "*", false, ""},
      {"GET", "http://example.com:8080/a%20b?x", true, F::absolute, "http", "example.com:8080",
       "/a b", true, "x"},
      {"GET", "HTTP://h", true, F::absolute, "HTTP", "h", "", false, ""},
      {"GET", "http://h?q", true, F::absolute, "http", "h", "", true, "q"},
      {"CONNECT", "example.com:443", true, F::authority, "", "example.com:443", "", false, ""},
      {"GET", "example.com:443", false, F::origin, "", "", "", false, ""},
      {"GET", "a/b", false, F::origin, "", "", "", false, ""},
      {"GET", "/%", false, F::origin, "", "", "", false, ""},
      {"GET", "/%4", false, F::origin, "", "", "", false, ""},
      {"GET", "/%g0", false, F::origin, "", "", "", false, ""},
      {"GET", "1http://h/", false, F::origin, "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    ASSERT_EQ(parseTarget(req), c.valid) << c.target;
    if (!c.valid) continue;
    EXPECT_EQ(req.form, c.form) << c.target;
    EXPECT_EQ(req.scheme, c.scheme) << c.target;
    EXPECT_EQ(req.host, c.host) << c.target;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(req.rawQuery, c.rawQuery) << c.target;
  }
}

// Hands `bytes` to the reader as receives of at most `step` bytes would, the first of them
// of at most `first` bytes.
class Feeder {
 public:
  Feeder(RequestReader& reader, std::string bytes, std::size_t step, std::size_t first = SIZE_MAX)
      : reader_(reader), bytes_(std::move(bytes)), step_(step), first_(first) {}
  // Returns false when every byte has been handed over.
  bool feed() {
    if (at_ == bytes_.size()) return false;
    std::span<char> room = reader_.space();
    std::size_t n = std::min({room.size(), at_ == 0 ? first_ : step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, room.data());
    reader_.received(n);
    at_ += n;
    return true;
  }

 private:
  RequestReader& reader_;
  std::string bytes_;
  std::size_t step_;
  std::size_t first_;
  std::size_t at_ = 0;
};

TEST(HttpReader, RequestsParseWhateverPiecesTheirBytesArriveIn) {
  struct Case {
    std::size_t step;       // the most one receive brings
    std::size_t largeSize;  // the size of the large header values
  };
  for (const Case& c : {Case{1, 3000}, Case{4096, 300000}, Case{65536, 300000}}) {
    SCOPED_TRACE(c.step);
    const std::string large(c.largeSize, 'v');
    const std::vector<std::string> values = {large, "small", large + "w", "last"};
    std::string pipelined;
    for (const std::string& value : values) {
      pipelined +=
          "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Value: " + value + "\r\n\r\nbody!";
    }
    RequestReader reader;
    Feeder feeder(reader, pipelined, c.step);
    Request req;
    for (const std::string& value : values) {
      ReadResult read;
      std::size_t budget = SIZE_MAX;
      while ((read = reader.readHeader(req, budget)).outcome == ReadOutcome::needMore) {
        ASSERT_TRUE(feeder.feed());
      }
      ASSERT_EQ(read.outcome, ReadOutcome::ok) << value.substr(0, 10);
      EXPECT_EQ(req.headers.get("X-Value"), value);
      BodyProgress body;
      while ((body = reader.discardBody()) == BodyProgress::needMore) ASSERT_TRUE(feeder.feed());
      EXPECT_EQ(body, BodyProgress::done);
    }
    EXPECT_FALSE(reader.hasBuffered());
    EXPECT_FALSE(feeder.feed());
    // The grown buffer goes back to its usual size, and the large header is reported.
    EXPECT_EQ(reader.shrink(), c.largeSize > 16384);
    EXPECT_FALSE(reader.shrink());
  }
}

TEST(HttpReader, EveryFieldOfAHeaderAtTheLimitIsFoundWhereItArrived) {
  constexpr std::string_view kStart = "GET / HTTP/1.1\r\nHost: a\r\n";
  constexpr std::string_view kLast = "X-Last: end\r\n\r\n";
  const std::size_t fields = (kHeaderLimit - kStart.size() - kLast.size()) / 4;
  std::string request(kStart);
  for (std::size_t i = 0; i < fields; ++i) request += "a:\r\n";
  request += kLast;
  RequestReader reader;
  Feeder feeder(reader, request, 65536);
  Request req;
  ReadResult read;
  std::size_t budget = SIZE_MAX;
  while ((read = reader.readHeader(req, budget)).outcome == ReadOutcome::needMore) {
    ASSERT_TRUE(feeder.feed());
  }
  ASSERT_EQ(read.outcome, ReadOutcome::ok);
  std::size_t found = 0;
  for (std::string_view value : req.headers.values("A")) found += value.empty();
  EXPECT_EQ(found, fields);
  EXPECT_EQ(req.headers.get("Host"), "a");
  EXPECT_EQ(req.headers.get("X-Last"), "end");
}

TEST(HttpReader, ABoundedBodyDropTakesItsBudgetAndEndsWhereTheBodyEnds) {
  const std::string longLine = "5;" + std::string(300, 'e') + "\r\nhello\r\n";
  std::string chunks;
  for (int i = 0; i < 500; ++i) chunks += "1\r\nx\r\n";
  const std::string body = longLine + chunks + "0\r\n\r\n";
  const std::string bytes = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            body + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
  // Budgets below a chunk line, below the long line, and above the whole body.
  for (std::size_t share : {std::size_t{1}, std::size_t{5}, std::size_t{100}, std::size_t{65536}}) {
    SCOPED_TRACE(share);
    RequestReader reader;
    Feeder feeder(reader, bytes, bytes.size());
    ASSERT_TRUE(feeder.feed());
    Request req;
    std::size_t budget = SIZE_MAX;
    ASSERT_EQ(reader.readHeader(req, budget).outcome, ReadOutcome::ok);
    std::size_t calls = 0;
    BodyProgress progress;
    do {
      budget = share;
      progress = reader.discardBody(budget);
      ASSERT_LT(budget, share) << "a drop that took nothing from its budget";
      ASSERT_LT(++calls, body.size() + 1) << "a drop that does not move on";
    } while (progress == BodyProgress::needMore);
    EXPECT_EQ(progress, BodyProgress::done);
    // No call dropped much more than its budget, whatever lines it met.
    EXPECT_GE(calls, body.size() / (share + longLine.size()));
    budget = SIZE_MAX;
    ASSERT_EQ(reader.readHeader(req, budget).outcome, ReadOutcome::ok);
    EXPECT_EQ(req.path, "/next");
  }
}

TEST(HttpReader, AnEmptyLineBeforeARequestIsSkippedWhereverItsBytesAreSplit) {
  const std::string first = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab";
  const std::string second = "\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string bytes = "\r\n" + first + second;  // before the first and behind a body
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    SCOPED_TRACE(split);
    RequestReader reader;
    Feeder feeder(reader, bytes, bytes.size(), split);  // two receives
    Request req;
    for (const char* path : {"/a", "/b"}) {
      ReadResult read;
      std::size_t budget = SIZE_MAX;
      while ((read = reader.readHeader(req, budget)).outcome == ReadOutcome::needMore) {
        ASSERT_TRUE(feeder.feed());
      }
      ASSERT_EQ(read.outcome, ReadOutcome::ok) << read.reason;
      EXPECT_EQ(req.path, path);
      BodyProgress body;
      while ((body = reader.discardBody()) == BodyProgress::needMore) ASSERT_TRUE(feeder.feed());
      EXPECT_EQ(body, BodyProgress::done);
    }
  }
}

}  // namespace
}  // namespace http
