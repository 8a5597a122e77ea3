// The connection tracker: the one owner of the set of open connections and their states
// (new, active, idle), which the orderly stop acts on.
//
// Thread-safe. The tracker only ever shuts connections down (shutdown(2)); each connection's
// own thread closes its descriptor, after remove(), so a descriptor number is never touched
// once it may have been reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace http {

class ConnectionTracker {
 public:
  // Registers an accepted connection as new. Returns false once closeIdle() has run; the
  // caller then closes fd itself.
  bool add(int fd);
  // The connection's request header has been read. Returns false when the connection was
  // shut down before that, so that the request is not served.
  bool markActive(int fd);
  // The connection waits for its next request, or lingers before it closes. Returns false
  // when it is to close now.
  bool markIdle(int fd);
  // The connection's thread is about to close fd.
  void remove(int fd);

  // Shuts down every connection with no request in progress; from now on a connection that
  // becomes idle closes, and new ones are refused.
  void closeIdle();
  // Waits until no connection is open or the deadline passes. Returns true iff none is open.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline);
  // Shuts down every connection still open, whatever its request is doing.
  void closeAll();

 private:
  enum class State { fresh, active, idle, shut };

  std::mutex mutex_;
  std::condition_variable emptied_;             // signalled when the last connection goes
  std::unordered_map<int, State> connections_;  // guarded by mutex_
  bool closingIdle_ = false;                    // guarded by mutex_
};

}  // namespace http
