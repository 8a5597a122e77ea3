// The accept loop, connection threads, the signal watcher and the stop procedure.
#include "platform/http/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/http/connection.h"
#include "platform/http/listener.h"
#include "platform/http/plain_log.h"

namespace http {

// What the server shares with its connection threads and its signal watcher; connection
// threads hold it, so it lives as long as the last of them.
struct ServerState {
  ConnectionContext context;
  std::atomic<bool> stopping{false};
  std::mutex listenerMutex;
  int listener = -1;  // guarded by listenerMutex for stop(); owned by the serving thread
  std::mutex delayMutex;
  std::condition_variable delayWake;  // ends an accept back-off early when the stop begins

  // Connection threads whose connection has ended wait here a short while for the next one,
  // so that a new connection seldom pays for starting a thread.
  struct Parked {
    std::condition_variable wake;
    int fd = -1;  // the connection handed over, or -1 while waiting
    std::string peer;
  };
  std::mutex parkMutex;
  std::vector<Parked*> parked;  // guarded by parkMutex; the most recently parked last
  bool parkClosed = false;      // guarded by parkMutex; set once serving is over
};

namespace {

// Connection threads run the handler; a small stack lets many thousands of them fit.
constexpr std::size_t kConnectionStack = 256 * 1024;
// How many finished connection threads wait for a new connection, and for how long.
constexpr std::size_t kMostParked = 256;
constexpr auto kParkTime = std::chrono::milliseconds(500);

enum class AcceptFailure { retryNow, backOff, fatal };

AcceptFailure classifyAcceptFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::backOff;
    // A signal, a client that left the queue, or a network error of the new connection
    // that Linux reports through accept: nothing is wrong with the listener.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::retryNow;
    default:
      return AcceptFailure::fatal;
  }
}

void beginStop(ServerState& state) {
  if (state.stopping.exchange(true)) return;
  state.context.keepAlives.store(false);
  state.context.tracker.closeIdle();
  {
    std::lock_guard<std::mutex> lock(state.listenerMutex);
    if (state.listener >= 0) ::shutdown(state.listener, SHUT_RDWR);
  }
  { std::lock_guard<std::mutex> lock(state.delayMutex); }
  state.delayWake.notify_all();
}

struct ConnectionStart {
  std::shared_ptr<ServerState> state;
  int fd;
  std::string peer;
};

// Waits up to kParkTime for a connection to be handed over. Returns false when none came.
bool park(ServerState& state, int& fd, std::string& peer) {
  ServerState::Parked self;
  std::unique_lock<std::mutex> lock(state.parkMutex);
  if (state.parkClosed || state.parked.size() >= kMostParked) return false;
  state.parked.push_back(&self);
  self.wake.wait_for(lock, kParkTime, [&] { return self.fd >= 0 || state.parkClosed; });
  if (self.fd < 0) {
    state.parked.erase(std::find(state.parked.begin(), state.parked.end(), &self));
    return false;
  }
  fd = self.fd;
  peer = std::move(self.peer);
  return true;
}

// Hands the connection to a parked thread. Returns false when none is parked.
bool handOver(ServerState& state, int fd, std::string& peer) {
  std::lock_guard<std::mutex> lock(state.parkMutex);
  if (state.parked.empty()) return false;
  ServerState::Parked* thread = state.parked.back();
  state.parked.pop_back();
  thread->fd = fd;
  thread->peer = std::move(peer);
  thread->wake.notify_one();
  return true;
}

// Parked threads end at once; from now on finished connection threads end too.
void closePark(ServerState& state) {
  std::lock_guard<std::mutex> lock(state.parkMutex);
  state.parkClosed = true;
  for (ServerState::Parked* thread : state.parked) thread->wake.notify_one();
}

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  ServerState& state = *start->state;
  int fd = start->fd;
  std::string peer = std::move(start->peer);
  do {
    serveConnection(state.context, fd, peer);
  } while (park(state, fd, peer));
  return nullptr;
}

// Starts the connection's thread. Returns false when no thread could be started.
bool startConnectionThread(const std::shared_ptr<ServerState>& state, int fd, std::string& peer) {
  auto* start = new (std::nothrow) ConnectionStart{state, fd, std::move(peer)};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc == 0;
}

void admit(const std::shared_ptr<ServerState>& state, int fd, const sockaddr* peer) {
  if (!state->context.tracker.add(fd)) {
    ::close(fd);
    return;
  }
  std::string peerText;
  try {
    peerText = addressText(peer);
  } catch (const std::bad_alloc&) {
    state->context.tracker.remove(fd);
    ::close(fd);
    return;
  }
  if (!handOver(*state, fd, peerText) && !startConnectionThread(state, fd, peerText)) {
    state->context.tracker.remove(fd);
    ::close(fd);
  }
}

// Accepts until the stop begins or accepting fails for good.
void acceptLoop(const std::shared_ptr<ServerState>& state) {
  std::chrono::milliseconds delay{0};
  while (!state->stopping.load()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(state->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      admit(state, fd, reinterpret_cast<const sockaddr*>(&peer));
      continue;
    }
    int error = errno;
    if (state->stopping.load()) return;
    switch (classifyAcceptFailure(error)) {
      case AcceptFailure::retryNow:
        continue;
      case AcceptFailure::fatal:
        return;
      case AcceptFailure::backOff: {
        delay = nextAcceptDelay(delay);
        plainLog("http: Accept error: " + platform::systemErrorText(error) + "; retrying in " +
                 durationText(delay));
        std::unique_lock<std::mutex> lock(state->delayMutex);
        state->delayWake.wait_for(lock, delay, [&] { return state->stopping.load(); });
      }
    }
  }
}

void closeListener(ServerState& state) {
  std::lock_guard<std::mutex> lock(state.listenerMutex);
  if (state.listener >= 0) ::close(state.listener);
  state.listener = -1;
}

// Thousands of connections need thousands of descriptors: take all the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the first stop signal and starts the stop; returns after it, or when woken.
void watchSignals(const std::shared_ptr<ServerState>& state, int signalFd, int wakeFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) != 0 && ::read(signalFd, &info, sizeof info) > 0) {
      beginStop(*state);
      return;
    }
  }
}

}  // namespace

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return std::chrono::milliseconds(5);
  return std::min(previous * 2, std::chrono::milliseconds(1000));
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

Server::Server(ServerOptions options)
    : options_(options), state_(std::make_shared<ServerState>()) {}

Server::~Server() {
  closeListener(*state_);
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

platform::MaybeError Server::listen(std::string_view addr) {
  auto listener = openListener(addr);
  if (!listener) return listener.error();
  {
    std::lock_guard<std::mutex> lock(state_->listenerMutex);
    state_->listener = *listener;
  }
  if (options_.watchSignals) {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
  }
  return std::nullopt;
}

void Server::serve(const Handler& handler) {
  state_->context.handler = handler;
  raiseOpenFileLimit();
  std::thread watcher;
  if (signalFd_ >= 0 && wakeFd_ >= 0)
    watcher = std::thread(watchSignals, state_, signalFd_, wakeFd_);
  acceptLoop(state_);
  closeListener(*state_);
  ConnectionTracker& tracker = state_->context.tracker;
  tracker.closeIdle();
  if (!tracker.waitUntilEmpty(std::chrono::steady_clock::now() + options_.stopTimeout)) {
    tracker.closeAll();
  }
  closePark(*state_);
  if (watcher.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    watcher.join();
  }
}

void Server::stop() { beginStop(*state_); }

int Server::port() const {
  std::lock_guard<std::mutex> lock(state_->listenerMutex);
  if (state_->listener < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace http
