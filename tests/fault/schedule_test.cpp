// Adversarial schedules of a client's reads, pauses, half-closes and resets: every answer
// arrives whole or visibly cut (a reset), never short with a clean end; no client can starve
// a fresh one; and nothing spins.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_server.h"
#include "large_body.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSmallBody = 10000;

// How a connection's answers reached the client.
enum class Outcome { whole, reset, cutClean, timedOut };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  switch (outcome) {
    case Outcome::whole:
      return out << "whole";
    case Outcome::reset:
      return out << "reset";
    case Outcome::cutClean:
      return out << "cut short with a clean end";
    case Outcome::timedOut:
      return out << "timed out";
  }
  return out;
}

// The end of a chunked body that starts at `at`, or npos while it is not whole.
std::size_t chunkedEnd(const std::string& bytes, std::size_t at) {
  for (;;) {
    const std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::string::npos;
    const std::size_t size = std::stoul(bytes.substr(at, lineEnd - at), nullptr, 16);
    at = lineEnd + 2 + size + 2;
    if (bytes.size() < at) return std::string::npos;
    if (size == 0) return at;
  }
}

// The number of whole responses in `bytes`, each chunked or with a Content-Length, but for a
// last one that the end of the connection delimits, whole when it holds the small file; or
// npos when bytes of a response that is not whole follow them.
std::size_t wholeResponses(const std::string& bytes) {
  std::size_t count = 0, at = 0;
  for (;; ++count) {
    if (at == bytes.size()) return count;
    const std::size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) return std::string::npos;
    const std::string head = bytes.substr(at, headEnd - at);
    at = headEnd + 4;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      at = chunkedEnd(bytes, at);
      if (at == std::string::npos) return at;
    } else if (const std::size_t length = head.find("Content-Length: ");
               length != std::string::npos) {
      at += std::stoul(head.substr(length + 16));
      if (bytes.size() < at) return std::string::npos;
    } else {
      return bytes.size() - at == kSmallBody ? count + 1 : std::string::npos;
    }
  }
}

// What a connection's client read: how its answers came, and how many came whole.
struct Answers {
  Outcome outcome;
  std::size_t whole;
};

// Reads fd to its end: whole when nothing but whole responses came before a clean end.
Answers readAnswers(int fd) {
  std::string bytes;
  const int end = testsupport::readToTheEnd(fd, bytes, 40s);
  if (end == ECONNRESET) return {Outcome::reset, 0};
  if (end != 0) return {Outcome::timedOut, 0};
  const std::size_t whole = wholeResponses(bytes);
  if (whole == std::string::npos) return {Outcome::cutClean, 0};
  return {Outcome::whole, whole};
}

// Reads fd to its end: true when `answers` responses came whole, then a clean end.
bool allWhole(int fd, std::size_t answers) {
  const Answers got = readAnswers(fd);
  EXPECT_EQ(got.outcome, Outcome::whole);
  return got.outcome == Outcome::whole && got.whole == answers;
}

// `count` requests for the small file, the last of which ends the connection: one of
// HTTP/1.0, whose answer the end delimits, or one of HTTP/1.1 that asks to close.
std::string pipelined(std::size_t count, bool http10) {
  const std::string keep = "GET /small.bin HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string last = http10
                               ? "GET /small.bin HTTP/1.0\r\n\r\n"
                               : "GET /small.bin HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string bytes;
  for (std::size_t i = 1; i < count; ++i) bytes += keep;
  return bytes + last;
}

// Pipelined counts whose answers, from tens of kilobytes to a few megabytes, fall short of
// the kernel's socket buffers or run past them by every amount up to megabytes.
std::vector<std::size_t> sweepOfCounts() {
  std::vector<std::size_t> counts;
  for (std::size_t n = 2; n <= 1600; n += n / 16 + 2) counts.push_back(n);
  return counts;
}

class FaultSchedules : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::raiseDescriptorLimit();
    dir_.write("frontend/dist/small.bin", std::string(kSmallBody, 's'));
    dir_.write("frontend/dist/big.bin", fault::patternBody(fault::largerThanSocketBuffers()));
  }
  testsupport::TempDir dir_;
};

// A connection per count, each pipelining that many requests; the client reads nothing
// until every connection has sat past the linger, then reads them all.
struct Paused {
  std::vector<int> fds;
  std::vector<std::size_t> counts;
  ~Paused() {
    for (int fd : fds) close(fd);
  }
};

Paused pipelineAndPause(int port, bool http10) {
  Paused paused;
  for (std::size_t count : sweepOfCounts()) {
    const int fd = testsupport::connectTo(port);
    if (fd < 0 || !testsupport::sendAll(fd, pipelined(count, http10))) {
      ADD_FAILURE() << "could not pipeline " << count << " requests";
      if (fd >= 0) close(fd);
      continue;
    }
    paused.fds.push_back(fd);
    paused.counts.push_back(count);
  }
  return paused;
}

void expectAllWhole(const Paused& paused) {
  for (std::size_t i = 0; i < paused.fds.size(); ++i) {
    EXPECT_TRUE(allWhole(paused.fds[i], paused.counts[i]))
        << paused.counts[i] << " pipelined requests";
  }
}

TEST_F(FaultSchedules, APausePastTheLingerAfterManyPipelinedRequestsLeavesEveryAnswerWhole) {
  fault::Sunny sunny(dir_);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  for (bool http10 : {true, false}) {
    SCOPED_TRACE(http10 ? "last HTTP/1.0" : "last with Connection: close");
    const Paused paused = pipelineAndPause(sunny.port(), http10);
    std::this_thread::sleep_for(2500ms);  // the linger is one second
    expectAllWhole(paused);
  }
}

TEST_F(FaultSchedules, AHalfCloseAfterManyPipelinedRequestsLosesNoAnswer) {
  fault::Sunny sunny(dir_);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  for (std::size_t count : {40, 200, 400}) {
    SCOPED_TRACE(count);
    const int fd = testsupport::connectTo(sunny.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendAll(fd, pipelined(count, false)));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(allWhole(fd, count));
    close(fd);
  }
}

TEST_F(FaultSchedules, AStopWithAnswersQueuedBehindPausedReadersEndsEachWholeOrWithAReset) {
  fault::Sunny sunny(dir_);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  const Paused paused = pipelineAndPause(sunny.port(), false);
  std::this_thread::sleep_for(300ms);  // every request read
  sunny.child().signal(SIGTERM);
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 0; i < paused.fds.size(); ++i) {
    // The stop may end a connection between two whole answers, or cut one with a reset.
    const Outcome outcome = readAnswers(paused.fds[i]).outcome;
    EXPECT_TRUE(outcome == Outcome::whole || outcome == Outcome::reset)
        << paused.counts[i] << " pipelined requests: " << outcome;
  }
  EXPECT_EQ(sunny.child().wait(), 0) << sunny.child().stderrText();
}

TEST_F(FaultSchedules, SlowReadersAndResetsMidSendLeaveTheOthersServed) {
  fault::Sunny sunny(dir_);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  fault::ClientSet resetting;
  for (int i = 0; i < 16; ++i) {
    const int fd = fault::connectSlowReader(sunny.port(), 16384);
    ASSERT_GE(fd, 0);
    resetting.add(fd);
    ASSERT_TRUE(testsupport::sendAll(fd, fault::get("/big.bin")));
    char some[4096];
    ASSERT_GT(recv(fd, some, sizeof some, 0), 0);
  }
  std::vector<std::thread> readers;
  std::vector<Answers> answers(4);
  for (Answers& got : answers) {
    readers.emplace_back([&got, &sunny] {
      const int fd = fault::connectSlowReader(sunny.port(), 16384);
      testsupport::sendAll(fd, fault::get("/big.bin", true));
      got = readAnswers(fd);
      close(fd);
    });
  }
  for (int fd : resetting.fds()) fault::resetAndClose(fd);
  for (std::thread& reader : readers) reader.join();
  for (const Answers& got : answers) {
    EXPECT_EQ(got.outcome, Outcome::whole);
    EXPECT_EQ(got.whole, 1u);
  }
  EXPECT_EQ(testsupport::request(sunny.port(), fault::get("/small.bin")).status, 200);
}

// Returns true iff no thread of the process is running or waiting for a CPU right now, from
// the state in each thread's /proc stat.
bool allThreadsAsleep(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name = text.rfind(')');
    if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'R') return false;
  }
  return true;
}

// One loop (one CPU) with more connections than a loop keeps receive buffers, each stuck
// sending a large body that its client does not read, with a pipelined request behind it.
TEST_F(FaultSchedules, MoreStuckConnectionsThanReceiveBuffersStillLeaveAFreshClientAnswered) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  fault::Sunny sunny(dir_, {"/usr/bin/taskset", "-c", std::to_string(cpu)});
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  fault::ClientSet stuck;
  for (int i = 0; i < 300; ++i) {
    const int fd = fault::connectSlowReader(sunny.port(), 4096);
    ASSERT_GE(fd, 0) << i;
    fault::setReceiveTimeout(fd, 10s);
    stuck.add(fd);
    ASSERT_TRUE(testsupport::sendAll(fd, fault::get("/big.bin")));
    char some[1024];
    ASSERT_GT(recv(fd, some, sizeof some, 0), 0) << i;  // the server is inside its send
    ASSERT_TRUE(testsupport::sendAll(fd, fault::get("/small.bin")));
  }
  std::this_thread::sleep_for(300ms);
  const testsupport::Response fresh = testsupport::request(sunny.port(), fault::get("/small.bin"));
  EXPECT_EQ(fresh.status, 200);
  // A loop that spins while nothing can move is found running at every look, however slow
  // the machine; one that waits is found asleep at nearly every look.
  int asleep = 0;
  for (int look = 0; look < 20; ++look) {
    if (allThreadsAsleep(sunny.pid())) ++asleep;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(asleep, 10) << "the server works while nothing can move";
}

}  // namespace
