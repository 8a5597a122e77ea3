// An event loop: one thread with its own back end and its own connections. It accepts from
// the shared listener, moves every connection through its states as the socket allows, runs
// the handler on its own thread, and carries out the stop for its connections.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/backend/back_end.h"
#include "platform/http/core/accept_gate.h"
#include "platform/http/core/connection.h"
#include "platform/http/core/stop_control.h"
#include "platform/http/wire/response.h"
#include "platform/http/wire/status_date.h"
#include "platform/sync/thread_annotations.h"

namespace http {

// What every loop of a server shares. Set up before the loops start; only the atomics in
// `stop` and the gate change afterwards.
struct LoopShared {
  Handler handler;
  StopControl stop;
  AcceptGate gate;
  // Connections and the files held for their sends get descriptors below this number;
  // accepting stops while the lowest free one is at or above it. The descriptors above are
  // the reserve for opening files and walking the tree.
  int descriptorThreshold = INT_MAX;
  // The lowest free descriptor last seen by any loop (INT_MAX: unknown): while it is far below
  // the threshold, no loop need look again. Shared, since the loops take descriptors at once.
  std::atomic<int> lowestFreeSeen{INT_MAX};
  int loops = 1;
  // Open connections over every loop; a loop's own count against it spreads new clients.
  std::atomic<long> openConnections{0};
};

class Loop {
 public:
  // listener: the shared listening socket, or -1 for a loop that only serves what it is
  // given with adopt().
  Loop(LoopShared& shared, int listener);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();
  // False when the kernel gave no back end (out of descriptors or memory), or the wake-up
  // could not be watched.
  bool valid() const { return wakeWatched_; }

  // Serves until the stop has closed every connection of this loop and the server asks
  // the loops to end.
  void run();
  // Waits up to timeoutMs for readiness and handles what is ready: first reads what every
  // ready connection has sent, then runs the handler for the requests read and ends their
  // turn, then goes on with the connections that had more to do after the last turn.
  void turn(int timeoutMs);
  // Serves an accepted, non-blocking connection from `peer` ("ip:port"). Never throws: when
  // memory runs short the connection ends (fd is closed) and the loop goes on.
  void adopt(platform::Descriptor fd, std::string peer);
  // The number of open connections; loop thread only.
  std::size_t connectionCount() const { return open_; }
  // Shuts every connection of the loop down, from any thread: the stop's time-out, when
  // the loop itself may be busy in a handler. A connection in the middle of a response ends
  // with a reset, so that its client cannot take the part for the whole; the others end
  // cleanly.
  void shutdownAll() SUNNY_EXCLUDES(registryMutex_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Linger {
    Clock::time_point deadline;
    Connection* connection;
  };
  struct Entry {
    std::unique_ptr<Connection> connection;
    bool lingering = false;
    std::list<Linger>::iterator linger;
  };

  // Serves the connection as far as the pass allows and follows what it returns; a failure
  // to allocate ends the connection with a reset.
  void serve(Connection* connection, Connection::Pass pass);
  // Runs the handler for every request read so far.
  void serveReady();
  bool watch(Connection* connection);
  // Puts the connection where `next` says: waiting, in a list of the loop, lingering, closed.
  void follow(Connection* connection, Connection::Next next);
  using Registry = std::unordered_map<int, Entry>;

  void close(Connection* connection, Ending ending) SUNNY_EXCLUDES(registryMutex_);
  // Takes the connection out of the registry, closes its descriptor and keeps the object
  // until the turn ends. Allocates nothing. Returns the registry's next entry.
  Registry::iterator release(Registry::iterator found, Ending ending)
      SUNNY_REQUIRES(registryMutex_);
  void startLinger(Connection* connection) SUNNY_EXCLUDES(registryMutex_);
  void acceptReady();
  // Accepts one connection and serves it. Returns false when none was taken or accepting
  // has paused or ended.
  bool acceptOne();
  // True while this loop holds no more than `above` connections over its even share.
  bool withinShare(int above) const;
  // How many connections above its share a loop may take in one turn.
  int shareMargin() const;
  // Lets the other waiting loops be woken before this one for the next new client.
  void stepBack();
  // True when the lowest free descriptor leaves less than the reserve.
  bool descriptorsLow();
  void pauseAccepting(int error);
  void startListening();
  void stopListening();
  // Carries out the stop's phase for this loop's connections.
  void followStop(StopPhase phase) SUNNY_EXCLUDES(registryMutex_);
  // Ends every connection, or only the idle ones, each with a reset when it is in the middle
  // of an answer.
  void releaseConnections(bool all) SUNNY_EXCLUDES(registryMutex_);
  void reportIfEmpty();
  // Ends the lingers that are over and resumes accepting after a pause.
  void expire();
  // Frees the request states that the turns since the last trim did not need, once a period.
  void trimPool();
  int timeoutMs() const;

  LoopShared& shared_;
  int listener_;
  std::unique_ptr<EventSource> events_;
  DateCache date_;
  Response response_;
  RequestPool pool_;
  Turn turn_;  // the turn under way
  LoopContext context_;
  bool wakeWatched_ = false;
  bool listening_ = false;
  bool acceptPaused_ = false;
  Clock::time_point acceptResume_;
  // The next trim of pool_ while it holds spare states.
  Clock::time_point poolTrimAt_;
  bool stopSeen_ = false;
  bool reportedEmpty_ = false;
  std::size_t open_ = 0;
  platform::Mutex registryMutex_;
  Registry connections_ SUNNY_GUARDED_BY(registryMutex_);
  std::list<Linger> lingers_;  // in deadline order: every linger lasts the same
  // Connections closed during one turn (marked closed), freed after it, since later events
  // of the same turn may still name them. Its capacity covers every open connection.
  std::vector<std::unique_ptr<Connection>> closed_;
  // Connections that have more to do once the others have had their turn.
  std::vector<Connection*> nextTurn_;
  // Connections whose request has been read and waits for the handler.
  std::vector<Connection*> ready_;
  // What a turn works through while the two above fill for later: kept, so that their room
  // is made once, not every turn.
  std::vector<Connection*> carried_;
  std::vector<Connection*> serving_;
  char listenToken_ = 0;
  char wakeToken_ = 0;
};

}  // namespace http
