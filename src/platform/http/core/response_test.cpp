// What a finished response leaves on its connection's send queue.
#include "platform/http/wire/response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/fd/descriptor.h"
#include "platform/http/backend/epoll/epoll_socket.h"
#include "platform/http/core/outgoing.h"

namespace http {
namespace {

// The stop resets a connection whose response is partly out: one that went out whole must
// not count as that, whoever wrote it.
TEST(HttpResponse, AResponseSentWholeLeavesNothingInFlight) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  EpollSocket socket{platform::Descriptor(ends[0])};
  const platform::Descriptor receiving(ends[1]);
  Outgoing out(socket, INT_MAX);
  std::atomic<bool> keepAlives{true};
  DateCache date;
  Response response(PersistenceRule(keepAlives), date);
  Request req;
  req.method = "GET";
  for (int status : {200, 404, 503}) {
    response.start(out, req, Response::Persistence::asAsked);
    response.setStatus(status);
    response.finish();
    EXPECT_TRUE(out.messageStarted()) << status;
    EXPECT_FALSE(out.midMessage()) << status;
  }
}

}  // namespace
}  // namespace http
