// Request smuggling: requests whose framing two readers could take differently, each sent
// with a second request right behind it. Each gets one answer at most and a closed
// connection, and the request behind it is never answered. Bare LF line endings are
// rejected everywhere: in the request line, in header fields and in chunk lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault_server.h"

namespace {

using namespace std::chrono_literals;

// A table of raw requests drives a single test. Each entry goes out on its own connection with
// kBehind appended, and whatever comes back before the close is gathered into one string. That
// string is searched for status lines and for kSmuggled, and a further read on the socket tells
// whether the server closed it. One server process takes all the cases in turn, so it has to
// outlive each of them and still stop with status 0.
const std::string kSmuggled = "smuggled-7e2b";
const std::string kBehind = "GET /smuggled.txt HTTP/1.1\r\nHost: a\r\n\r\n";

struct Case {
  const char* name;
  std::string bytes;  // sent as they are, with kBehind after them
  // Only a value above 0 adds a check. With -1 a case passes on any status or on no answer, as
  // long as the checks shared by all cases hold.
  int firstStatus;    // the one answer expected, or 0 for none; -1 for any
};

// Each entry in fields must bring its own CRLF, because only the blank line is added here. No
// length is computed for body, so the framing is exactly what fields claims, contradictions
// included.
std::string post(const std::string& fields, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + body;
}

// 15 bytes in all. A reader that trusts Content-Length: 4 takes "5\r\nh" as the body and goes on
// at "ello", while one that trusts the chunks, or a length of 15, stops exactly where kBehind
// starts.
const std::string kChunks = "5\r\nhello\r\n0\r\n\r\n";

// Malformed numbers stay close to a plausible value, so a lenient parser would carry on instead of
// failing: 10000000000000005 in hexadecimal is 2^64 + 5, which cut to 64 bits becomes 5, the true
// size of "hello". The vertical tab literal is split in two because a hex escape takes every hex
// digit after it and would swallow the "c" of "chunked".
const std::vector<Case> kCases = {
    {"Content-Length with Transfer-Encoding",
     post("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", kChunks), 400},
    {"Transfer-Encoding with Content-Length after it",
     post("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", kChunks), 400},
    {"differing duplicate Content-Length",
     post("Content-Length: 4\r\nContent-Length: 15\r\n", kChunks), 400},
    {"Content-Length list of two values", post("Content-Length: 4, 15\r\n", kChunks), 400},
    {"Transfer-Encoding in capitals with Content-Length",
     post("Content-Length: 4\r\nTransfer-Encoding: CHUNKED\r\n", kChunks), 400},
    {"Transfer-Encoding in mixed case with Content-Length",
     post("Content-Length: 4\r\nTransfer-Encoding: ChUnKeD\r\n", kChunks), 400},
    {"space before the colon",
     post("Transfer-Encoding : chunked\r\nContent-Length: 4\r\n", kChunks), 400},
    {"tab before the value", post("Content-Length: 4\r\nTransfer-Encoding:\tchunked\r\n", kChunks),
     400},
    {"spaces around the value",
     post("Content-Length: 4\r\nTransfer-Encoding:   chunked   \r\n", kChunks), 400},
    {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n", kChunks), -1},
    {"chunked twice in two fields",
     post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kChunks), -1},
    {"chunked then identity",
     post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", kChunks), -1},
    {"a coding that only ends in chunked", post("Transfer-Encoding: xchunked\r\n", kChunks), -1},
    {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n", kChunks), -1},
    {"Transfer-Encoding folded onto a second line",
     post("Content-Length: 4\r\nTransfer-Encoding:\r\n chunked\r\n", kChunks), 400},
    {"obs-fold in another field", post("X-A: one\r\n two\r\nContent-Length: 4\r\n", kChunks), 400},
    {"vertical tab before chunked",
     post("Content-Length: 4\r\nTransfer-Encoding: \x0b"
          "chunked\r\n",
          kChunks),
     -1},
    {"bare CR inside a field",
     post("X-A: a\rTransfer-Encoding: chunked\r\nContent-Length: 4\r\n", kChunks), 400},
    {"bare CR ending a field", post("Content-Length: 4\rX: y\r\n", kChunks), 400},
    {"Content-Length with a plus sign", post("Content-Length: +4\r\n", kChunks), 400},
    {"Content-Length with a minus sign", post("Content-Length: -4\r\n", kChunks), 400},
    {"Content-Length with leading junk", post("Content-Length: x4\r\n", kChunks), 400},
    {"Content-Length with trailing junk", post("Content-Length: 4x\r\n", kChunks), 400},
    {"Content-Length in hexadecimal", post("Content-Length: 0x4\r\n", kChunks), 400},
    {"empty Content-Length", post("Content-Length: \r\n", kChunks), 400},
    {"Content-Length past 64 bits", post("Content-Length: 99999999999999999999999\r\n", kChunks),
     400},
    {"chunk size with a sign", post("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n"),
     -1},
    {"chunk size past 64 bits",
     post("Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n0\r\n\r\n"), -1},
    {"Transfer-Encoding on HTTP/1.0",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + kChunks,
     -1},
    {"bare LF ending the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400},
    {"bare LF ending a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", 400},
    {"bare LF ending the header section", "GET / HTTP/1.1\r\nHost: a\r\n\n", 400},
    {"bare LF ending a chunk line", post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"),
     -1},
    {"bare LF ending the last chunk", post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\n\n"),
     -1},
};

TEST(FaultSmuggling, AmbiguousFramingGetsOneAnswerAtMostAndAClosedConnection) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<!doctype html><p>front</p>");
  // The content differs from the file's name, so an answer that merely quoted the path would not
  // match kSmuggled.
  dir.write("frontend/dist/smuggled.txt", kSmuggled);
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  // The request behind is answered when it comes alone, so its absence below means something.
  ASSERT_EQ(testsupport::request(sunny.port(), kBehind).body, kSmuggled);

  for (const Case& c : kCases) {
    int fd = testsupport::connectWhenReady(sunny.port(), 10s);
    ASSERT_GE(fd, 0);
    testsupport::sendAll(fd, c.bytes + kBehind);
    std::string stream = testsupport::readUntilClose(fd, 20s);
    // readUntilClose gives up after its limit too: the end must be the server's close.
    char probe;
    // At the end of the stream recv returns 0. On a connection still open and idle, MSG_DONTWAIT
    // makes it return -1 at once instead of blocking.
    bool closed = recv(fd, &probe, 1, MSG_DONTWAIT) == 0;
    close(fd);
    std::size_t answers = 0;
    // The trailing space singles out status lines: in a request line the version is followed by
    // the line ending, so an echoed one is not counted.
    for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string::npos;
         at = stream.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_LE(answers, 1u) << c.name << "\n" << stream;
    EXPECT_TRUE(closed) << c.name;
    // Needed beside the count, since a lone answer could be the one to kBehind.
    EXPECT_EQ(stream.find(kSmuggled), std::string::npos) << c.name;
    // The match is anchored at the start of the stream, so together with the limit above it
    // demands exactly one answer, with this status.
    if (c.firstStatus > 0) {
      EXPECT_TRUE(stream.starts_with("HTTP/1.1 " + std::to_string(c.firstStatus))) << c.name << "\n"
                                                                                   << stream;
    }
  }
  EXPECT_TRUE(sunny.running());
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace
