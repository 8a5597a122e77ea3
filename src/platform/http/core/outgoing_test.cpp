// What a connection's send queue hands to its socket while it gathers answers, and after.
#include "platform/http/core/outgoing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/fd/descriptor.h"
#include "platform/http/backend/epoll/epoll_socket.h"

namespace http {
namespace {

// The server's socket, counting the calls that reach it.
class CountingSocket final : public EpollSocket {
 public:
  using EpollSocket::EpollSocket;
  Sent send(std::array<std::string_view, 4> pieces, bool more, std::size_t& done) override {
    ++sends;
    return EpollSocket::send(pieces, more, done);
  }
  Sent sendFile(int file, off_t& offset, std::size_t count, std::size_t& done) override {
    ++fileSends;
    return EpollSocket::sendFile(file, offset, count, done);
  }
  int sends = 0;
  int fileSends = 0;
};

// A connected pair: the sending end behind an Outgoing, the other end read by the test.
struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    socket = std::make_unique<CountingSocket>(platform::Descriptor(ends[0]));
    peer = platform::Descriptor(ends[1]);
  }
  // Everything that has arrived at the other end.
  std::string arrived() const {
    std::string all;
    char chunk[65536];
    for (ssize_t got; (got = ::recv(peer.get(), chunk, sizeof chunk, 0)) > 0;)
      all.append(chunk, got);
    return all;
  }
  std::unique_ptr<CountingSocket> socket;
  platform::Descriptor peer;
};

void sendMessage(Outgoing& out, std::string_view head, std::string_view body) {
  out.beginMessage();
  out.send(head, body);
  out.endMessage();
}

TEST(HttpOutgoing, GatheredMessagesGoOutTogetherInOrderWhenTheGatheringEnds) {
  Pair pair;
  Outgoing out(*pair.socket, INT_MAX);
  out.gather();
  for (const char* name : {"1", "2", "3"}) {
    sendMessage(out, "head ", name);
    // Handed over, it goes out whatever follows: a failure now must not pass for a clean end.
    EXPECT_TRUE(out.messageStarted()) << name;
    EXPECT_FALSE(out.midMessage()) << name;
  }
  EXPECT_EQ(pair.socket->sends, 0);
  EXPECT_EQ(out.gathered(), 18u);
  EXPECT_EQ(out.endGathering(), SendProgress::done);
  EXPECT_EQ(pair.socket->sends, 1);
  EXPECT_EQ(pair.arrived(), "head 1head 2head 3");
  EXPECT_FALSE(out.waiting());
}

TEST(HttpOutgoing, AFileRangeEndsTheGatheringAndGoesOutAfterTheBytesBeforeIt) {
  Pair pair;
  Outgoing out(*pair.socket, INT_MAX);
  const int file = ::memfd_create("body", MFD_CLOEXEC);
  ASSERT_EQ(::write(file, "ffff", 4), 4);
  out.gather();
  sendMessage(out, "a", "");
  out.beginMessage();
  out.sendFile("h", file, 4, nullptr);
  EXPECT_FALSE(out.gathering());  // the file's descriptor is held only while it is sent
  out.send("z");
  out.endMessage();
  EXPECT_EQ(pair.socket->sends + pair.socket->fileSends, 0);
  EXPECT_EQ(out.resume(), SendProgress::done);
  EXPECT_EQ(pair.arrived(), "ahffffz");
  EXPECT_EQ(pair.socket->sends, 2);  // "ah" together, then "z"
}

TEST(HttpOutgoing, WhatTheSocketCannotTakeOfTheGatheredBytesWaitsAndFollowsInOrder) {
  Pair pair;
  Outgoing out(*pair.socket, INT_MAX);
  std::string expected;
  out.gather();
  for (int i = 0; i < 64; ++i) {
    const std::string body(16 * 1024, static_cast<char>('a' + i % 26));
    sendMessage(out, "head ", body);
    expected += "head " + body;
  }
  ASSERT_EQ(out.endGathering(), SendProgress::waiting);
  EXPECT_TRUE(out.midMessage());  // part went out: ending now would cut an answer
  std::string arrived;
  for (int turn = 0; turn < 1000 && out.waiting(); ++turn) {
    arrived += pair.arrived();
    EXPECT_NE(out.resume(), SendProgress::failed);
  }
  arrived += pair.arrived();
  EXPECT_FALSE(out.waiting());
  EXPECT_FALSE(out.midMessage());
  EXPECT_EQ(arrived.size(), expected.size());
  EXPECT_TRUE(arrived == expected);
}

}  // namespace
}  // namespace http
