// The loop's turn: readiness in, connection moves, accepting with its back-off, lingering
// closes and the stop.
#include "platform/http/core/loop.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/http/core/listener.h"

namespace http {
namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends,
// so that the client reads the last response before it sees the connection end.
constexpr auto kLingerTime = std::chrono::seconds(1);
// New connections one turn takes at most: each is read and answered in that turn. Enough to
// drain a burst beside busy connections before the listen queue fills (a millisecond or two
// of work), since a busy loop turns only a few hundred times a second.
constexpr int kAcceptsPerTurn = 512;
// Connections a loop may take in a turn above its share of the server's, while descriptors
// are plenty: enough that loops near even still drain a burst at full speed.
constexpr int kShareMargin = 32;
// Connections a loop may hold above its share before it lets the others be woken first for
// the next new client.
constexpr int kStepBackMargin = 2;
// How often the request states that a busy turn needed and later turns did not are freed.
constexpr auto kPoolTrimPeriod = std::chrono::milliseconds(250);

}  // namespace

Loop::Loop(LoopShared& shared, int listener)
    : shared_(shared),
      listener_(listener),
      events_(makeEventSource()),
      response_(PersistenceRule(shared.stop.keepAlives()), date_),
      context_{shared.handler, PersistenceRule(shared.stop.keepAlives()), response_, date_, pool_,
               turn_} {
  wakeWatched_ = events_ && events_->valid() && shared.stop.wakeFd() >= 0 &&
                 events_->watchWake(shared.stop.wakeFd(), &wakeToken_);
}

Loop::~Loop() {
  // The connections' sockets go through the back end: they end before it does.
  {
    platform::MutexLock lock(registryMutex_);
    connections_.clear();
  }
  closed_.clear();
  events_.reset();
}

void Loop::run() {
  // sendfile has no MSG_NOSIGNAL: SIGPIPE stays blocked on a loop's thread, so that a client
  // gone in the middle of a file never raises it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (shared_.stop.phase() == StopPhase::serving) startListening();
  for (;;) {
    const StopPhase phase = shared_.stop.phase();
    if (phase != StopPhase::serving) {
      followStop(phase);
      if (phase == StopPhase::closingAll) return;
    }
    turn(timeoutMs());
  }
}

// Each connection has one share of a turn. Those that had more to do after the last turn go
// last, once the requests read from the others have been answered: the requests they complete
// then are numbered for the next turn and answered in it.
void Loop::turn(int timeoutMs) {
  carried_.swap(nextTurn_);
  for (Connection* connection : carried_) {
    connection->loopMarks().queuedNextTurn = false;
    connection->loopMarks().carried = true;
  }
  const bool busy = !carried_.empty() || !ready_.empty();
  const std::span<const EventSource::Event> events = events_->wait(busy ? 0 : timeoutMs);
  for (const EventSource::Event& event : events) {
    if (event.token == &listenToken_) {
      acceptReady();
    } else if (event.token != &wakeToken_) {
      auto* connection = static_cast<Connection*>(event.token);
      const Connection::LoopMarks& marks = connection->loopMarks();
      if (marks.closed) continue;
      connection->notePeerClosed(event.closed);
      // A carried connection's share of this turn comes after the others'.
      if (!marks.carried) serve(connection, Connection::Pass::receive);
    }
  }
  serveReady();
  turn_.end();
  for (Connection* connection : carried_) {
    connection->loopMarks().carried = false;
    if (!connection->loopMarks().closed) serve(connection, Connection::Pass::receive);
  }
  carried_.clear();
  closed_.clear();
  expire();
  trimPool();
}

void Loop::serve(Connection* connection, Connection::Pass pass) {
  try {
    follow(connection, connection->serve(context_, pass));
  } catch (const std::bad_alloc&) {
    // A failure to allocate for one connection ends that connection, and nothing else.
    close(connection, Ending::reset);
  }
}

void Loop::serveReady() {
  if (ready_.empty()) return;
  serving_.swap(ready_);
  for (Connection* connection : serving_) {
    connection->loopMarks().queuedReady = false;
    if (!connection->loopMarks().closed) {
      serve(connection, Connection::Pass::answer);
    }
  }
  serving_.clear();
}

// Returns false when the back end could not watch the connection, and it is closed.
bool Loop::watch(Connection* connection) {
  if (events_->watch(connection->socket())) return true;
  close(connection, Ending::clean);
  return false;
}

void Loop::follow(Connection* connection, Connection::Next next) {
  // A connection joins the back end's watch only once it has to wait: a linger that finds
  // the client's end at once closes without joining it.
  const bool waits = next == Connection::Next::wait || next == Connection::Next::carryOver;
  if (waits && !watch(connection)) return;
  switch (next) {
    case Connection::Next::wait:
      if (stopSeen_ && connection->idle()) close(connection, Ending::clean);
      return;
    case Connection::Next::carryOver:
      if (!connection->loopMarks().queuedNextTurn) {
        nextTurn_.push_back(connection);
        connection->loopMarks().queuedNextTurn = true;
      }
      return;
    case Connection::Next::ready:
      if (!connection->loopMarks().queuedReady) {
        ready_.push_back(connection);
        connection->loopMarks().queuedReady = true;
      }
      return;
    case Connection::Next::linger:
      if (stopSeen_) return follow(connection, Connection::Next::close);
      startLinger(connection);
      return;
    case Connection::Next::close:
      return close(connection, Ending::clean);
    case Connection::Next::reset:
      return close(connection, Ending::reset);
  }
}

void Loop::adopt(platform::Descriptor fd, std::string peer) {
  Connection* connection = nullptr;
  try {
    auto owned = std::make_unique<Connection>(events_->socketFor(std::move(fd)), std::move(peer),
                                              shared_.descriptorThreshold);
    connection = owned.get();
    // Room for every connection to close within one turn, so that closing never allocates.
    if (closed_.capacity() < closed_.size() + open_ + 1) {
      closed_.reserve(2 * (closed_.size() + open_) + 16);
    }
    platform::MutexLock lock(registryMutex_);
    connections_[connection->fd()].connection = std::move(owned);
  } catch (const std::bad_alloc&) {
    return;  // whatever was made of the connection has closed its descriptor
  }
  ++open_;
  shared_.openConnections.fetch_add(1, std::memory_order_relaxed);
  // A client usually sends its request right behind the handshake: read at once and served
  // with the turn's others, a connection that asked to close ends without ever joining the
  // back end's watch. The watch added when it first waits reports whatever became ready
  // meanwhile.
  serve(connection, Connection::Pass::receive);
}

void Loop::close(Connection* connection, Ending ending) {
  {
    platform::MutexLock lock(registryMutex_);
    release(connections_.find(connection->fd()), ending);
  }
  reportIfEmpty();
}

Loop::Registry::iterator Loop::release(Registry::iterator found, Ending ending) {
  Entry& entry = found->second;
  if (entry.lingering) lingers_.erase(entry.linger);
  // Its place in the lists ends here; events for it later in the turn see it closed.
  Connection::LoopMarks& marks = entry.connection->loopMarks();
  marks.closed = true;
  if (marks.queuedNextTurn) std::erase(nextTurn_, entry.connection.get());
  if (marks.queuedReady) std::erase(ready_, entry.connection.get());
  closed_.push_back(std::move(entry.connection));
  const auto next = connections_.erase(found);
  // Closed before the registry is unlocked: a descriptor found in it is always its own.
  closed_.back()->socket().close(ending);
  --open_;
  shared_.openConnections.fetch_sub(1, std::memory_order_relaxed);
  return next;
}

void Loop::startLinger(Connection* connection) {
  const Connection::Next next = connection->startLinger();
  if (next == Connection::Next::close) return follow(connection, next);
  if (!watch(connection)) return;
  // The last answer is with the kernel: the client has until the linger ends to read it.
  {
    platform::MutexLock lock(registryMutex_);
    Entry& entry = connections_.at(connection->fd());
    entry.linger = lingers_.insert(lingers_.end(), {Clock::now() + kLingerTime, connection});
    entry.lingering = true;  // only once the linger is in the list
  }
  if (next == Connection::Next::carryOver) follow(connection, next);  // its share is spent
}

void Loop::expire() {
  if (!acceptPaused_ && lingers_.empty()) return;
  const Clock::time_point now = Clock::now();
  if (acceptPaused_ && now >= acceptResume_ && shared_.stop.phase() == StopPhase::serving) {
    startListening();
  }
  while (!lingers_.empty() && lingers_.front().deadline <= now) {
    close(lingers_.front().connection, Ending::clean);
  }
  closed_.clear();
}

void Loop::trimPool() {
  if (!pool_.holdsSpare()) return;
  const Clock::time_point now = Clock::now();
  if (now < poolTrimAt_) return;
  pool_.trim();
  poolTrimAt_ = now + kPoolTrimPeriod;
  // The load has fallen: the memory of the states freed goes back to the kernel, which the
  // heap's threshold keeps it from doing by itself.
  if (!pool_.holdsSpare()) ::malloc_trim(0);
}

int Loop::timeoutMs() const {
  Clock::time_point until = Clock::time_point::max();
  if (!lingers_.empty()) until = lingers_.front().deadline;
  if (acceptPaused_) until = std::min(until, acceptResume_);
  if (pool_.holdsSpare()) until = std::min(until, poolTrimAt_);
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

void Loop::startListening() {
  acceptPaused_ = false;
  if (listener_ >= 0 && !listening_) {
    listening_ = events_->startAccepting(listener_, &listenToken_);
  }
}

void Loop::stopListening() {
  if (listening_) events_->stopAccepting(listener_);
  listening_ = false;
}

void Loop::pauseAccepting(int error) {
  acceptResume_ = shared_.gate.fail(error);
  acceptPaused_ = true;
  stopListening();
}

bool Loop::descriptorsLow() {
  if (shared_.lowestFreeSeen.load(std::memory_order_relaxed) < shared_.descriptorThreshold / 2) {
    return false;
  }
  const platform::Descriptor probe(::fcntl(listener_, F_DUPFD_CLOEXEC, 0));
  if (!probe.valid()) return true;
  shared_.lowestFreeSeen.store(probe.get(), std::memory_order_relaxed);
  return probe.get() >= shared_.descriptorThreshold;
}

// The connections waiting on the listener, up to a bound that leaves the turn to the open
// connections too. Past the first, only while this loop holds no more than its share of the
// server's connections and a margin (larger while descriptors are plenty): a burst
// of new clients spreads over the loops, while a loop near its share still drains the queue
// at full speed. A listener with more waiting reports again; an accept that finds none ends
// the batch.
void Loop::acceptReady() {
  int taken = 0;
  while (taken < kAcceptsPerTurn && (taken == 0 || withinShare(shareMargin())) && acceptOne()) {
    ++taken;
  }
  if (taken > 0 && !withinShare(kStepBackMargin)) stepBack();
}

// The margin while the descriptors left below the reserve are several times what every loop
// could take above its share; one when fewer, so that the loops do not race each other into
// the room that the files of the connections already taken need.
int Loop::shareMargin() const {
  const long room = static_cast<long>(shared_.descriptorThreshold) -
                    shared_.lowestFreeSeen.load(std::memory_order_relaxed);
  const bool plenty = room > 4L * shared_.loops * kShareMargin;
  return plenty ? kShareMargin : 1;
}

bool Loop::withinShare(int above) const {
  const long all = shared_.openConnections.load(std::memory_order_relaxed);
  return static_cast<long>(open_) * shared_.loops <= all + static_cast<long>(shared_.loops) * above;
}

// The kernel wakes the first of the waiting loops in the order they began to watch the
// listener, so that an idle server would give every client that comes alone to the same
// loop: a loop above its share watches it anew, behind the others.
void Loop::stepBack() {
  if (!listening_ || shared_.stop.phase() != StopPhase::serving) return;
  stopListening();
  startListening();
}

bool Loop::acceptOne() {
  if (shared_.stop.phase() != StopPhase::serving) {
    stopListening();
    return false;
  }
  // The reserve is looked at right before each connection is taken, so that none is taken
  // past it.
  if (descriptorsLow()) {
    pauseAccepting(EMFILE);
    return false;
  }
  sockaddr_storage peer{};
  platform::Descriptor accepted = events_->accept(listener_, peer);
  if (!accepted.valid()) {
    const int error = errno;
    if (shared_.stop.phase() != StopPhase::serving) {
      stopListening();
      return false;
    }
    switch (classifyAcceptFailure(error)) {
      case AcceptFailure::retryNow:
        break;
      case AcceptFailure::backOff:
        pauseAccepting(error);
        break;
      case AcceptFailure::fatal:
        // Serving ends as in the stop, without switching keep-alives off.
        shared_.gate.failedForGood(error);
        shared_.stop.begin(KeepAlivesAtStop::stayOn);
        stopListening();
        break;
    }
    return false;
  }
  const int fd = accepted.get();
  shared_.lowestFreeSeen.store(fd, std::memory_order_relaxed);
  shared_.gate.succeeded();
  // Taken past the reserve, as another thread opened files between the look at the
  // descriptors and the accept: the client is served all the same, since closing its unread
  // request would reset it without an answer; at most one such connection a loop, as
  // accepting pauses here.
  const bool past = fd >= shared_.descriptorThreshold;
  if (past) pauseAccepting(EMFILE);
  try {
    adopt(std::move(accepted), addressText(reinterpret_cast<const sockaddr*>(&peer)));
  } catch (const std::bad_alloc&) {
    // The peer's text could not be made: the connection closes unserved.
  }
  return !past;
}

void Loop::followStop(StopPhase phase) {
  if (!stopSeen_ || phase == StopPhase::closingAll) {
    stopSeen_ = true;
    if (phase == StopPhase::closingAll) {
      // The server closes the listener now: a loop that was busy past the time-out must not
      // name that descriptor number to its back end any more.
      listening_ = false;
    } else {
      stopListening();
    }
    acceptPaused_ = false;
    releaseConnections(phase == StopPhase::closingAll);
  }
  reportIfEmpty();
}

void Loop::releaseConnections(bool all) {
  {
    platform::MutexLock lock(registryMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const Connection& connection = *it->second.connection;
      if (all || connection.idle()) {
        it = release(it, connection.midResponse() ? Ending::reset : Ending::clean);
      } else {
        ++it;
      }
    }
  }
  closed_.clear();
}

void Loop::reportIfEmpty() {
  if (!stopSeen_ || reportedEmpty_ || open_ > 0) return;
  reportedEmpty_ = true;
  shared_.stop.loopEmptied();
}

void Loop::shutdownAll() {
  // Under the lock no connection of the map is closed: each fd is still the connection's own.
  platform::MutexLock lock(registryMutex_);
  for (auto& [fd, entry] : connections_) {
    if (entry.connection->midResponse()) {
      entry.connection->socket().abort();
    } else {
      entry.connection->socket().shutdownBoth();
    }
  }
}

}  // namespace http
