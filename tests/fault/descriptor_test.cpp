// Descriptor exhaustion: with a low open-file limit and more connections than fit, the
// server logs its accept errors with a growing delay, keeps running, and answers again once
// the clients have gone; the clients it did take still get their files and directories.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "fault_server.h"

namespace {

using namespace std::chrono_literals;

TEST(FaultDescriptors, ExhaustionIsLoggedRetriedAndRecoveredFrom) {
  constexpr int kLimit = 64;
  constexpr int kClients = 3 * kLimit;
  fault::raiseDescriptorLimit();
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<!doctype html><p>still here</p>");
  fault::Sunny sunny(dir, fault::withDescriptorLimit(kLimit));
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = testsupport::connectTo(sunny.port());  // the backlog takes what accept cannot
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(sunny.child().waitForStderr("; retrying in ", 30s)) << sunny.child().stderrText();
  std::this_thread::sleep_for(500ms);  // let the delay grow
  EXPECT_TRUE(sunny.running());
  for (int fd : clients) close(fd);

  testsupport::Response answer;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (answer.status != 200 && std::chrono::steady_clock::now() < end) {
    answer = testsupport::request(sunny.port(), fault::get("/", true));
    if (answer.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<!doctype html><p>still here</p>");

  const std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d http: Accept error: Too many open files; "
      "retrying in (5|10|20|40|80|160|320|640)ms|\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "http: Accept error: Too many open files; retrying in 1s");
  std::string err = sunny.child().stderrText();
  int acceptLines = 0;
  bool firstDelayIs5ms = false;
  for (std::size_t at = 0, next; (next = err.find('\n', at)) != std::string::npos; at = next + 1) {
    std::string text = err.substr(at, next - at);
    if (text.find("Accept error") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    if (acceptLines++ == 0) firstDelayIs5ms = text.ends_with("retrying in 5ms");
  }
  std::cout << "accept error lines: " << acceptLines << "\n";
  EXPECT_GE(acceptLines, 2);
  EXPECT_TRUE(firstDelayIs5ms);
  EXPECT_EQ(sunny.stop(), 0);
}

// The server keeps descriptors back for opening files and walking the front-end tree, so a
// flood of connections never turns an existing file or directory into a 404; and the first
// directory test, made during the flood, does not leave a directory set built short.
TEST(FaultDescriptors, AFloodOfClientsLeavesTheAdmittedTheirFilesAndDirectories) {
  constexpr int kLimit = 128;
  constexpr int kClients = 300;
  const std::string page = "<!doctype html><p>the page</p>";
  const std::string docs = "<!doctype html><p>the docs</p>";
  ASSERT_GE(fault::raiseDescriptorLimit(), kClients + 100);
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", page);
  dir.write("frontend/dist/docs/index.html", docs);
  fault::Sunny sunny(dir, fault::withDescriptorLimit(kLimit));
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  fault::ClientSet flood;
  for (int i = 0; i < kClients; ++i) {
    int fd = testsupport::connectTo(sunny.port());  // the backlog takes what accept cannot
    if (fd >= 0) flood.add(fd);
  }
  ASSERT_TRUE(
      sunny.child().waitForStderr("http: Accept error: Too many open files; retrying in 5ms", 30s))
      << sunny.child().stderrText();

  // The accept queue is first in, first out: the first client to connect was admitted.
  ASSERT_FALSE(flood.fds().empty());
  const int admitted = flood.fds().front();
  std::string pending;
  ASSERT_TRUE(testsupport::sendAll(admitted, fault::get("/")));
  auto file = testsupport::readResponse(admitted, pending, false, 30s);
  EXPECT_EQ(file.status, 200) << file.statusLine;
  EXPECT_EQ(file.body, page);
  ASSERT_TRUE(testsupport::sendAll(admitted, fault::get("/docs/")));
  auto directory = testsupport::readResponse(admitted, pending, false, 30s);
  EXPECT_EQ(directory.status, 200) << directory.statusLine;
  EXPECT_EQ(directory.body, docs);

  flood.closeAll();
  fault::settledCount([&] { return sunny.openDescriptors(); });
  // Retried only while unanswered: the first answer after the flood must find the directory.
  testsupport::Response after;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (after.status == 0 && std::chrono::steady_clock::now() < end) {
    after = testsupport::request(sunny.port(), fault::get("/docs/", true));
    if (after.status == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.status, 200) << after.statusLine;
  EXPECT_EQ(after.body, docs);
  EXPECT_TRUE(sunny.running());
  EXPECT_EQ(sunny.stop(), 0);
}

// The first bytes of every flood client that has been answered within `limit`: its status
// line, by client.
std::map<int, std::string> statusLines(const std::vector<int>& clients,
                                       std::chrono::milliseconds limit) {
  std::map<int, std::string> lines;
  std::vector<pollfd> waiting;
  for (int fd : clients) waiting.push_back({fd, POLLIN, 0});
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    std::vector<pollfd> still;
    for (const pollfd& p : waiting) {
      if (p.revents == 0) {
        still.push_back(p);
        continue;
      }
      char first[64];
      const ssize_t n = ::recv(p.fd, first, sizeof first, MSG_DONTWAIT);
      std::string text(first, n > 0 ? static_cast<std::size_t>(n) : 0);
      lines[p.fd] = text.substr(0, text.find("\r\n"));
    }
    waiting = std::move(still);
  }
  return lines;
}

// Clients that ask for a large file and never read keep a descriptor each for the file
// being sent: those count against the reserve too. No existing file is ever answered 404,
// neither to the flood nor to a client admitted before it; an open that finds no
// descriptor is answered 503 with Retry-After.
TEST(FaultDescriptors, LargeFilesWaitingToBeSentNeverTurnAFileIntoA404) {
  constexpr int kLimit = 256;
  constexpr int kClients = 2000;
  ASSERT_GE(fault::raiseDescriptorLimit(), kClients + 100);
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<!doctype html><p>the page</p>");
  for (int i = 0; i < 20; ++i) {
    dir.write("frontend/dist/f/" + std::to_string(i) + ".bin", std::string(4096, 'f'));
  }
  dir.write("frontend/dist/big.bin", "");
  std::filesystem::resize_file(dir.path() / "frontend/dist/big.bin", 64u << 20);  // sparse
  fault::Sunny sunny(dir, fault::withDescriptorLimit(kLimit));
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  const int before = testsupport::connectTo(sunny.port());
  ASSERT_GE(before, 0);
  fault::setReceiveTimeout(before, std::chrono::seconds(30));

  fault::ClientSet flood;
  for (int i = 0; i < kClients; ++i) {
    const int fd = fault::connectSlowReader(sunny.port(), 4096);
    if (fd >= 0) flood.add(fd);
  }
  // Admitted while idle, each of them then takes a descriptor more for its file.
  for (int fd : flood.fds()) testsupport::sendAll(fd, fault::get("/big.bin"));
  ASSERT_TRUE(sunny.child().waitForStderr("http: Accept error: Too many open files", 30s))
      << sunny.child().stderrText();
  // Pressed against its reserve: most of its descriptors go to the flood and its files.
  const auto pressed = std::chrono::steady_clock::now() + 30s;
  while (sunny.openDescriptors() < kLimit * 3 / 4 && std::chrono::steady_clock::now() < pressed) {
    std::this_thread::sleep_for(50ms);
  }

  std::string pending;
  for (const char* target : {"/index.html", "/f/13.bin", "/big.bin", "/"}) {
    ASSERT_TRUE(testsupport::sendAll(
        before, "HEAD " + std::string(target) + " HTTP/1.1\r\nHost: sunny\r\n\r\n"));
    auto answer = testsupport::readResponse(before, pending, true, 30s);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.statusLine;
  }
  int served = 0;
  int unavailable = 0;
  for (const auto& [fd, line] : statusLines(flood.fds(), 2s)) {
    if (line.empty()) continue;  // closed without an answer
    EXPECT_TRUE(line == "HTTP/1.1 200 OK" || line == "HTTP/1.1 503 Service Unavailable") << line;
    (line == "HTTP/1.1 200 OK" ? served : unavailable) += 1;
  }
  std::cout << "flood answers: " << served << " 200, " << unavailable << " 503\n";
  EXPECT_GT(served, 0);
  close(before);
  flood.closeAll();
  EXPECT_TRUE(sunny.running());
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace
