// Load: many keep-alive clients at once, idle connections up to the descriptor limit, and
// slow clients (trickling requests or stalling reads) beside a normal one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>

#include "fault_server.h"
#include "large_body.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Asset {
  std::string target;
  std::string content;
};

// A page, a script, and bodies on both sides of the buffered-response size.
std::vector<Asset> writeAssets(const testsupport::TempDir& dir) {
  std::vector<Asset> assets = {
      {"/", "<!doctype html><title>load</title>"},
      {"/app.js", std::string(1500, 'j')},
      {"/big.txt", std::string(5000, 'b')},
      {"/docs/", "<html>docs</html>"},
  };
  dir.write("frontend/dist/index.html", assets[0].content);
  dir.write("frontend/dist/app.js", assets[1].content);
  dir.write("frontend/dist/big.txt", assets[2].content);
  dir.write("frontend/dist/docs/index.html", assets[3].content);
  return assets;
}

// Keeps the first failure seen by any client thread.
class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ == 0) first_ = what;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string first() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;      // guarded by mutex_
  std::string first_;  // guarded by mutex_
};

// A normal client beside slow ones: asks for the assets in turn, every other time on its
// kept-alive connection and otherwise on a new one, checks each answer and keeps its time.
class NormalClient {
 public:
  NormalClient(int port, const std::vector<Asset>& assets)
      : port_(port), assets_(assets), keptAlive_(testsupport::connectWhenReady(port, 10s)) {}
  ~NormalClient() {
    if (keptAlive_ >= 0) close(keptAlive_);
  }
  NormalClient(const NormalClient&) = delete;
  NormalClient& operator=(const NormalClient&) = delete;

  void ask() {
    const Asset& a = assets_[millis_.size() % assets_.size()];
    auto begun = Clock::now();
    testsupport::Response r;
    if (millis_.size() % 2 == 0) {
      testsupport::sendAll(keptAlive_, fault::get(a.target));
      r = testsupport::readResponse(keptAlive_, pending_, false, 30s);
    } else {
      r = testsupport::request(port_, fault::get(a.target, true));
    }
    millis_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    EXPECT_EQ(r.status, 200) << a.target;
    EXPECT_EQ(r.body, a.content) << a.target;
  }

  // Prints the median and worst times, headed by `beside`; returns the worst in ms.
  double worst(const std::string& beside) {
    std::sort(millis_.begin(), millis_.end());
    std::cout << beside << ": " << millis_.size() << " requests, median "
              << millis_[millis_.size() / 2] << " ms, worst " << millis_.back() << " ms\n";
    return millis_.back();
  }

 private:
  int port_;
  const std::vector<Asset>& assets_;
  int keptAlive_;
  std::string pending_;
  std::vector<double> millis_;
};

TEST(FaultLoad, TwoThousandKeepAliveClientsEachGetEveryResponseWhole) {
  constexpr int kClients = 2000;
  constexpr int kWorkers = 40;
  constexpr int kRounds = 5;
  ASSERT_GE(fault::raiseDescriptorLimit(), kClients + 100);
  testsupport::TempDir dir;
  auto assets = writeAssets(dir);
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  Failures failures;
  std::atomic<int> answered{0};
  std::latch allConnected(kWorkers);
  auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::vector<int> fds;
      std::vector<std::string> pending(kClients / kWorkers);
      for (int i = 0; i < kClients / kWorkers; ++i) {
        int fd = testsupport::connectWhenReady(sunny.port(), 30s);
        if (fd < 0) failures.add("connect failed");
        fds.push_back(fd);
      }
      allConnected.arrive_and_wait();  // every client is connected before any request
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          const Asset& a = assets[(w + i + round) % assets.size()];
          if (fds[i] >= 0 && !testsupport::sendAll(fds[i], fault::get(a.target))) {
            failures.add("send failed");
          }
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0) continue;
          const Asset& a = assets[(w + i + round) % assets.size()];
          auto r = testsupport::readResponse(fds[i], pending[i], false, 60s);
          if (!r.complete || r.status != 200 || r.body != a.content ||
              fault::header(r, "connection") == "close") {
            failures.add(a.target + " answered " + r.statusLine + " with " +
                         std::to_string(r.body.size()) + " bytes");
          } else {
            ++answered;
          }
        }
      }
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& t : workers) t.join();
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << "2000 keep-alive clients: " << answered << " responses in " << seconds << " s ("
            << answered / seconds << " per second)\n";
  RecordProperty("responses", answered.load());
  EXPECT_EQ(failures.count(), 0) << failures.first();
  EXPECT_EQ(answered, kClients * kRounds);
  EXPECT_TRUE(sunny.running());
  EXPECT_EQ(sunny.stop(), 0);
}

// A normal client has every answer while 500 slow clients are in the middle of their request
// headers, sending a byte a second and never the last: a server that waited for any of them
// would never answer it.
TEST(FaultLoad, SlowClientsTricklingHeadersDoNotHoldUpANormalClient) {
  constexpr int kSlowClients = 500;
  constexpr int kRequests = 40;
  ASSERT_GE(fault::raiseDescriptorLimit(), kSlowClients + 100);
  testsupport::TempDir dir;
  auto assets = writeAssets(dir);
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    int fd = testsupport::connectWhenReady(sunny.port(), 30s);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // The normal client starts once the server has taken every slow connection on.
  auto end = Clock::now() + 30s;
  auto accepted = [&] { return sunny.openDescriptors() > kSlowClients; };
  while (!accepted() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(accepted());
  // One byte of a request header a second on every slow connection, all but the last.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string header = fault::get("/");
    for (std::size_t at = 0; trickling && at + 1 < header.size(); ++at) {
      for (int fd : slow) testsupport::sendAll(fd, header.substr(at, 1));
      auto next = Clock::now() + 1s;
      while (trickling && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  });

  {
    NormalClient normal(sunny.port(), assets);
    for (int i = 0; i < kRequests; ++i) normal.ask();
    // Speed is measured in bench/.
    RecordProperty("worst_ms", static_cast<int>(normal.worst("beside 500 slow clients")));
  }
  trickling = false;
  trickler.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(sunny.stop(), 0);
}

TEST(FaultLoad, IdleConnectionsUpToTheDescriptorLimitLeaveAFreshClientServed) {
  constexpr int kLimit = 1024;
  // Descriptors left to the server beyond those it holds at rest: its reserve for files and
  // the front-end tree, and the fresh client.
  constexpr int kLeftOver = 128;
  ASSERT_GE(fault::raiseDescriptorLimit(), kLimit + 100);
  testsupport::TempDir dir;
  auto assets = writeAssets(dir);
  fault::Sunny sunny(dir, fault::withDescriptorLimit(kLimit));
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  const int idle =
      kLimit - fault::settledCount([&] { return sunny.openDescriptors(); }) - kLeftOver;

  // Each connection gets one answer, then stays open and silent.
  fault::ClientSet held;
  std::vector<std::string> pending(idle);
  for (int i = 0; i < idle; ++i) {
    int fd = testsupport::connectTo(sunny.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    held.add(fd);
    const Asset& a = assets[i % assets.size()];
    ASSERT_TRUE(testsupport::sendAll(fd, fault::get(a.target)));
    auto r = testsupport::readResponse(fd, pending[i], false, 30s);
    ASSERT_EQ(r.status, 200) << "connection " << i << " asking for " << a.target;
  }

  auto begun = Clock::now();
  auto fresh = testsupport::request(sunny.port(), fault::get("/", true));
  double millis = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  std::cout << "beside " << idle << " idle connections (descriptor limit " << kLimit
            << "): a fresh client answered in " << millis << " ms\n";
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, assets[0].content);  // speed is measured in bench/

  // Every idle connection was kept open and answers again.
  int answered = 0;
  for (int i = 0; i < idle; ++i) {
    testsupport::sendAll(held.fds()[i], fault::get("/docs/"));
    auto r = testsupport::readResponse(held.fds()[i], pending[i], false, 30s);
    if (r.status == 200 && r.body == assets[3].content) ++answered;
  }
  EXPECT_EQ(answered, idle);
  EXPECT_EQ(sunny.stop(), 0);
}

// Readers that take the head of a large file's response and stall keep the server inside 200
// responses; a normal client beside them is still answered at once, and each stalled
// response, read on at last, comes whole.
TEST(FaultLoad, SlowReadersOfALargeFileDoNotHoldUpANormalClient) {
  constexpr int kSlowReaders = 200;
  constexpr int kRequests = 40;
  constexpr int kResumers = 8;
  ASSERT_GE(fault::raiseDescriptorLimit(), kSlowReaders + 100);
  testsupport::TempDir dir;
  auto assets = writeAssets(dir);
  const std::size_t size = fault::largerThanSocketBuffers();
  dir.write("frontend/dist/large.bin", fault::patternBody(size));
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();

  fault::ClientSet slow;
  std::vector<std::string> rests(kSlowReaders);
  for (int i = 0; i < kSlowReaders; ++i) {
    int fd = fault::connectSlowReader(sunny.port(), 16384);
    ASSERT_GE(fd, 0) << "reader " << i;
    slow.add(fd);
    ASSERT_TRUE(testsupport::sendAll(fd, fault::get("/large.bin")));
  }
  for (int i = 0; i < kSlowReaders; ++i) {
    auto rest = fault::readChunkedHead(slow.fds()[i]);
    ASSERT_TRUE(rest) << "reader " << i;
    rests[i] = *rest;
  }

  {
    NormalClient normal(sunny.port(), assets);
    // Every answer comes while the readers stall: none is read on before the last.
    for (int i = 0; i < kRequests; ++i) normal.ask();
    normal.worst("beside 200 stalled readers");  // speed is measured in bench/
  }

  // Read on at last, several at a time, each with a roomy window so that it takes little time.
  std::atomic<int> whole{0};
  std::vector<std::thread> resumers;
  for (int t = 0; t < kResumers; ++t) {
    resumers.emplace_back([&, t] {
      for (int i = t; i < kSlowReaders; i += kResumers) {
        int fd = slow.fds()[i];
        int roomy = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
        setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &roomy, sizeof roomy);
        fault::ChunkedCheck check(size);
        if (check.feed(rests[i])) fault::readChunkedRest(fd, check);
        if (check.whole()) ++whole;
      }
    });
  }
  for (auto& t : resumers) t.join();
  EXPECT_EQ(whole, kSlowReaders);
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace

// The requests of one turn share one open of a file, yet a file replaced by rename is the new
// file for every request sent after the rename returned, under load.
TEST(FaultLoad, AFileReplacedByRenameIsNewForEveryRequestSentAfterwards) {
  constexpr int kClients = 64;
  constexpr int kVersions = 30;
  testsupport::TempDir dir;
  // The version number, then enough bytes to be a page.
  const auto page = [](int version) {
    return std::to_string(version) + "\n" + std::string(776, static_cast<char>('a' + version % 26));
  };
  dir.write("frontend/dist/index.html", page(0));
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  // The server's descriptors of files of the front end, removed or not.
  const auto openFiles = [&] {
    int count = 0;
    const std::string front = (dir.path() / "frontend").string();
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(sunny.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      count += std::filesystem::read_symlink(entry.path(), error).string().starts_with(front);
    }
    return count;
  };

  std::atomic<int> installed{0};  // the version in place since its rename returned
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  Failures failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      const int fd = testsupport::connectWhenReady(sunny.port(), 30s);
      if (fd < 0) return failures.add("connect failed");
      std::string pending;
      while (!done) {
        const int atLeast = installed.load();
        if (!testsupport::sendAll(fd, fault::get("/index.html"))) return failures.add("send");
        const testsupport::Response r = testsupport::readResponse(fd, pending, false, 30s);
        const int version = std::atoi(r.body.c_str());
        if (r.status != 200 || r.body != page(version)) return failures.add("a broken answer");
        if (version < atLeast) {
          return failures.add("version " + std::to_string(version) + " after the rename to " +
                              std::to_string(atLeast) + " had returned");
        }
        ++answered;
      }
      close(fd);
    });
  }
  const auto deadline = Clock::now() + 60s;
  for (int version = 1; version <= kVersions && Clock::now() < deadline; ++version) {
    // Each version is asked for by every client a few times before the next replaces it.
    const int before = answered.load();
    while (answered.load() < before + 4 * kClients && failures.count() == 0 &&
           Clock::now() < deadline) {
      std::this_thread::yield();
    }
    dir.write("frontend/dist/.next", page(version));
    ASSERT_EQ(std::rename((dir.path() / "frontend/dist/.next").c_str(),
                          (dir.path() / "frontend/dist/index.html").c_str()),
              0);
    installed = version;
  }
  done = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.count(), 0) << failures.first();
  EXPECT_EQ(installed.load(), kVersions) << "the clients were not answered in time";
  // No open of a file outlives its turn.
  EXPECT_EQ(fault::waitForCount(openFiles, 0, 10s), 0);
  EXPECT_EQ(sunny.stop(), 0);
}
