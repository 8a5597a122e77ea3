// The server over real sockets on 127.0.0.1: its own answers, response completion, framing,
// persistence, pipelining, request bodies, the stop and per-connection faults.
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/http/test_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::maskDate;
using testing::RunningServer;

// Each test gives a real server a small handler, sends it raw HTTP text over a socket and compares
// what comes back, often byte for byte with the date masked. The handlers run on the server's loop
// threads while the test runs on its own, so what both touch is atomic, locked, or handed over
// through a promise. Most suites take the back end as their parameter and pass it to the server
// they start, so the same expectations hold for epoll and io_uring. Tests that block signals or
// lower process limits do so in a child process and report through its exit code. Stop tests tell
// a prompt stop from a timed-out one by using time-outs well apart from the time they allow.
Handler bodyHandler(std::string body) {
  return [body](ResponseWriter& w, const Request&) { w.write(body); };
}

// Answers with the request's path, so that tests can tell requests apart.
Handler pathHandler() {
  // The body names the request that the server parsed. If body bytes were left in the stream and
  // taken for a request, the answer would carry the wrong path, which is what the request body
  // tests look for.
  return [](ResponseWriter& w, const Request& r) { w.write(r.path); };
}

TEST(ServerTest, ServesAResponseWithLengthAndDate) {
  RunningServer server(bodyHandler("hello"));
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(maskDate(response->head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
            "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(response->body, "hello");
}

TEST(ServerTest, AnswersPipelinedRequestsInOrder) {
  RunningServer server(pathHandler());
  Client client(server.port());
  client.send(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: a\r\n\r\n");
  for (const char* path : {"/one", "/two", "/three"}) {
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, path);
  }
}

}  // namespace
}  // namespace http
