// Out of memory in a loop: every allocation the loop makes while it takes in a connection and
// answers it is made to fail in turn, by a replacement of the global operator new that fails
// one chosen allocation on the loop's thread. Each failure ends that one connection and
// nothing else: the loop goes on serving, every descriptor is closed once, and the stop
// finds no connection left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "captured_fd.h"
#include "platform/http/core/test_client.h"

namespace {

// The thread whose allocations may fail, and how many of them succeed before one fails;
// below zero, none fails.
std::atomic<pthread_t> failingThread{};
std::atomic<long> allocationsBeforeFailure{-1};

void* allocate(std::size_t size) {
  if (pthread_equal(failingThread.load(std::memory_order_relaxed), pthread_self()) &&
      allocationsBeforeFailure.fetch_sub(1, std::memory_order_relaxed) == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count - 1;  // the directory's own
}

// Waits until `probe` holds or `limit` passes; returns whether it held.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !probe();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a client does while allocations may fail; returns true iff its answer came whole.
struct Scenario {
  const char* name;
  bool kept;  // on a connection that has been answered before; else on a new one
  std::function<bool(Client&)> exchange;
};

std::string largeHeaderRequest() {
  return "GET /ok HTTP/1.1\r\nHost: a\r\nX-Large: " + std::string(100000, 'x') + "\r\n\r\n";
}

bool answeredWhole(Client& client, std::size_t size) {
  auto response = client.readResponse();
  return response && response->body.size() == size;
}

// A stop time-out that the stop at the end comes near only if it waits for its time-out.
constexpr auto kLongStopTimeout = 120s;

TEST(HttpAllocation, EachFailedAllocationEndsOnlyItsConnection) {
  testsupport::CapturedFd capture(STDERR_FILENO);  // a write of the handler's that fails panics
  auto loopThread = std::make_shared<std::atomic<pthread_t>>();
  auto big = std::make_shared<const std::string>(8 << 20, 'b');  // more than a socket takes
  Handler handler = [loopThread, big](ResponseWriter& w, const Request& r) {
    loopThread->store(pthread_self());
    w.write(r.path == "/big" ? std::string_view(*big) : std::string_view("ok"));
  };
  std::optional<testing::RunningServer> server;
  {
    testing::OneCpu one;  // one loop, whose thread the handler shows
    server.emplace(handler, kLongStopTimeout);
  }
  const int port = server->port();
  const std::string get = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Scenario> scenarios = {
      {"a new connection", false,
       [&](Client& c) {
         c.send(get);
         return answeredWhole(c, 2);
       }},
      {"a kept connection with a large header", true,
       [&](Client& c) {
         c.send(largeHeaderRequest());
         return answeredWhole(c, 2);
       }},
      {"a response that waits for the reader", true,
       [&](Client& c) {
         c.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
         return answeredWhole(c, big->size());
       }},
  };
  const int descriptors = openDescriptors();
  {
    Client warm(port);  // the loop's thread is known, its pools and buffers are made
    warm.send(largeHeaderRequest());
    ASSERT_TRUE(answeredWhole(warm, 2));
  }
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    int failures = 0;
    for (long allocation = 0;; ++allocation) {
      SCOPED_TRACE(allocation);
      // Every earlier connection is closed on both sides: what the loop allocates from now on
      // is for this scenario's connection alone.
      ASSERT_TRUE(eventually([&] { return openDescriptors() == descriptors; }));
      bool failed = false;
      {
        std::optional<Client> client;
        if (scenario.kept) {
          client.emplace(port);
          client->send(get);
          ASSERT_TRUE(answeredWhole(*client, 2));
        }
        failingThread.store(loopThread->load());
        allocationsBeforeFailure.store(allocation);
        if (!client) client.emplace(port);
        bool whole = false;
        try {
          whole = scenario.exchange(*client);
        } catch (const std::runtime_error&) {  // the server ended it before the request went out
        }
        if (allocationsBeforeFailure.load() < 0) {
          failed = true;
          // The answer may have come whole when the failure followed it; the end comes anyway.
          EXPECT_TRUE(client->closedByServer()) << "a failed allocation ends its connection";
        } else {
          EXPECT_TRUE(whole);
        }
      }
      // What the loop allocates while it closes the connection may fail too.
      EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptors; }));
      failingThread.store(pthread_t{});
      failed = allocationsBeforeFailure.exchange(-1) < 0 || failed;
      Client check(port);
      check.send(get);
      EXPECT_TRUE(answeredWhole(check, 2)) << "the loop goes on";
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << "some allocation was made to fail";
    std::cout << scenario.name << ": " << failures << " allocations made to fail in turn\n";
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptors; }))
      << openDescriptors() << " descriptors open, " << descriptors << " before any connection";
  // No connection is left registered: the stop ends by itself, not at its time-out.
  EXPECT_LT(server->stopAndWait(), kLongStopTimeout);
}

}  // namespace
}  // namespace http
