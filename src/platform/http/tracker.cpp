// Connection states under one lock.
#include "platform/http/tracker.h"

#include <sys/socket.h>

namespace http {

// Keeps one state per descriptor under a single mutex, so the start of a request and a sweep over
// idle connections cannot overlap. A connection that was shut down stays in the map until its
// thread calls remove, and waitUntilEmpty waits for that. Both mark methods need an earlier add,
// because at() throws for an unknown descriptor.
bool ConnectionTracker::add(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closingIdle_) return false;
  connections_[fd] = State::fresh;
  return true;
}

bool ConnectionTracker::markActive(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = connections_.at(fd);
  if (state == State::shut) return false;
  state = State::active;
  return true;
}

bool ConnectionTracker::markIdle(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = connections_.at(fd);
  // closeIdle passes over active connections, so one that finishes its request afterwards learns
  // here that it must close.
  if (closingIdle_ || state == State::shut) return false;
  state = State::idle;
  return true;
}

void ConnectionTracker::remove(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(fd);
  if (connections_.empty()) emptied_.notify_all();
}

void ConnectionTracker::closeIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  closingIdle_ = true;
  for (auto& [fd, state] : connections_) {
    if (state == State::fresh || state == State::idle) {
      ::shutdown(fd, SHUT_RDWR);
      // If a request header was read just before the shutdown, markActive now returns false and
      // the request is not served.
      state = State::shut;
    }
  }
}

bool ConnectionTracker::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return emptied_.wait_until(lock, deadline, [&] { return connections_.empty(); });
}

void ConnectionTracker::closeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [fd, state] : connections_) {
    ::shutdown(fd, SHUT_RDWR);
    state = State::shut;
  }
}

}  // namespace http
