// Load: many keep-alive clients at once, and slow clients beside a normal one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <latch>
#include <mutex>
#include <thread>

#include "fault_server.h"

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

TEST(FaultLoad, SlowClientsTricklingHeadersDoNotHoldUpANormalClient) {
  constexpr int kSlowClients = 500;
  constexpr auto kTrickle = 6s;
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
  // Measure once the server has taken every slow connection on, not while it accepts them.
  auto end = Clock::now() + 30s;
  while (sunny.threads() <= kSlowClients && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GT(sunny.threads(), kSlowClients);
  // One byte of a request header a second on every slow connection.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string header = fault::get("/");
    for (std::size_t at = 0; trickling && at < header.size(); ++at) {
      for (int fd : slow) testsupport::sendAll(fd, header.substr(at, 1));
      auto next = Clock::now() + 1s;
      while (trickling && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<double> millis;
  int keptAlive = testsupport::connectWhenReady(sunny.port(), 10s);
  std::string pending;
  end = Clock::now() + kTrickle;
  for (int i = 0; Clock::now() < end; ++i) {
    const Asset& a = assets[i % assets.size()];
    auto begun = Clock::now();
    testsupport::Response r;
    if (i % 2 == 0) {
      testsupport::sendAll(keptAlive, fault::get(a.target));
      r = testsupport::readResponse(keptAlive, pending, false, 30s);
    } else {
      r = testsupport::request(sunny.port(), fault::get(a.target, true));
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    EXPECT_EQ(r.status, 200) << a.target;
    EXPECT_EQ(r.body, a.content) << a.target;
    std::this_thread::sleep_for(50ms);
  }
  close(keptAlive);
  trickling = false;
  trickler.join();

  std::sort(millis.begin(), millis.end());
  double worst = millis.back();
  std::cout << "beside 500 slow clients: " << millis.size() << " requests, median "
            << millis[millis.size() / 2] << " ms, worst " << worst << " ms\n";
  RecordProperty("worst_ms", static_cast<int>(worst));
  // The goal is 50 ms (measured in bench/); this bound only catches a blocked server.
  EXPECT_LT(worst, 2000.0);
  for (int fd : slow) close(fd);
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace
