// Closing requests followed by bytes the client sends late: the extra CRLF of an old user
// agent after a POST body, a pipelined request, a lone CRLF. The answer to the closing
// request still arrives whole, however large, and its connection ends cleanly, not by a
// reset that would throw away what the kernel still held of the body.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_server.h"
#include "large_body.h"

namespace {

using namespace std::chrono_literals;

struct LateBytes {
  const char* name;
  std::string request;  // asks to close its connection
  std::string late;     // sent 50 ms after it
  bool chunked;         // the answer is chunked (HTTP/1.1) rather than ended by the close
};

TEST(FaultClosing, LateBytesAfterAClosingRequestLeaveItsAnswerWholeAndTheEndClean) {
  testsupport::TempDir dir;
  const std::size_t size = fault::largerThanSocketBuffers();
  const std::string body = fault::patternBody(size);
  dir.write("frontend/dist/big.bin", body);
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  const std::vector<LateBytes> cases = {
      {"1.1 with Connection: close", fault::get("/big.bin", true), "\r\n", true},
      {"1.0 without keep-alive", "GET /big.bin HTTP/1.0\r\n\r\n", "\r\n", false},
      {"1.0 POST with an extra CRLF after its body",
       "POST /big.bin HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "\r\n", false},
      {"1.1 with Connection: close, then a pipelined GET", fault::get("/big.bin", true),
       fault::get("/big.bin"), true},
  };
  for (const LateBytes& c : cases) {
    SCOPED_TRACE(c.name);
    // A small receive window: the server is still sending when the late bytes arrive.
    const int fd = fault::connectSlowReader(sunny.port(), 65536);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendAll(fd, c.request));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(testsupport::sendAll(fd, c.late));
    std::string raw;
    EXPECT_EQ(testsupport::readToTheEnd(fd, raw), 0);
    close(fd);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << raw.substr(0, 200);
    const std::string rest = raw.substr(headEnd + 4);
    if (c.chunked) {
      fault::ChunkedCheck check(size);
      EXPECT_TRUE(check.feed(rest));
      EXPECT_TRUE(check.whole()) << rest.size() << " bytes after the head";
    } else {
      EXPECT_EQ(rest.size(), size);
      EXPECT_TRUE(rest == body);
    }
  }
}

}  // namespace
