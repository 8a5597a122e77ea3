// The loops' threads, the signal watch and the stop procedure.
//
// Accepting: one listening socket shared by every loop, rather than one SO_REUSEPORT socket
// per loop, and each new connection wakes one waiting loop. With one socket, a second server
// on the same address still fails to bind, the stop refuses every new connection with one
// shutdown(2), and a connection never waits in the queue of a loop that is busy in a handler
// while others are free.
#include "platform/http/core/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/http/core/listener.h"
#include "platform/http/core/loop.h"

namespace http {

// What the server shares with its loops; the loops' threads hold it, so it lives as long as
// the last of them.
struct ServerState {
  LoopShared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  platform::Mutex listenerMutex;
  platform::Descriptor listener SUNNY_GUARDED_BY(listenerMutex);
};

namespace {

// One loop for every CPU this process may run on.
int loopCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

// The descriptor table is grown to this many entries before the loops start, or to the
// open-file limit when that is lower: 512 KiB of the kernel's memory at most.
constexpr long kDescriptorTableAtStart = 65536;

// The kernel grows a process's descriptor table by doubling it, and each growth while
// threads share the table waits for an RCU grace period (tens of milliseconds) during which
// no thread of the process can accept or open anything: grown once before serving, so that
// new clients never wait for it.
void growDescriptorTable(int anyFd, long limit) {
  const long top = std::min(limit, kDescriptorTableAtStart);
  const int highest = ::fcntl(anyFd, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
  if (highest >= 0) ::close(highest);
}

void beginStop(ServerState& state, KeepAlivesAtStop keepAlives) {
  if (!state.shared.stop.begin(keepAlives)) return;
  platform::MutexLock lock(state.listenerMutex);
  if (state.listener.valid()) ::shutdown(state.listener.get(), SHUT_RDWR);
}

void closeListener(ServerState& state) {
  platform::MutexLock lock(state.listenerMutex);
  state.listener.reset();
}

// Thousands of connections need thousands of descriptors: take all the hard limit allows.
long raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? INT_MAX : static_cast<long>(limit.rlim_cur);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits until the stop has begun: by stop(), a loop, or the first stop signal.
void waitForStop(ServerState& state, int signalFd) {
  pollfd fds[2] = {{state.shared.stop.wakeFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
  const nfds_t count = signalFd >= 0 ? 2 : 1;
  while (state.shared.stop.phase() == StopPhase::serving) {
    if (::poll(fds, count, -1) < 0) continue;
    signalfd_siginfo info{};
    if (count == 2 && (fds[1].revents & POLLIN) != 0 && ::read(signalFd, &info, sizeof info) > 0) {
      beginStop(state, KeepAlivesAtStop::switchOff);
    }
  }
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(options), state_(std::make_shared<ServerState>()) {}

Server::~Server() { closeListener(*state_); }

platform::MaybeError Server::listen(std::string_view addr) {
  auto listener = openListener(addr);
  if (!listener.ok()) return listener.error();
  // From the moment the listener is open, the stop signals start the orderly stop.
  if (options_.watchSignals) {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalFd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  }
  const int listenerFd = listener->get();
  ::fcntl(listenerFd, F_SETFL, ::fcntl(listenerFd, F_GETFL) | O_NONBLOCK);
  for (int i = loopCount(); i > 0; --i) {
    auto loop = std::make_unique<Loop>(state_->shared, listenerFd);
    if (!loop->valid()) {
      state_->loops.clear();
      return platform::Error(platform::systemErrorText(errno));
    }
    state_->loops.push_back(std::move(loop));
  }
  {
    platform::MutexLock lock(state_->listenerMutex);
    state_->listener = std::move(*listener);
  }
  return std::nullopt;
}

platform::MaybeError Server::serve(const Handler& handler) {
  ServerState& state = *state_;
  state.shared.handler = handler;
  const long limit = raiseOpenFileLimit();
  {
    platform::MutexLock lock(state.listenerMutex);
    growDescriptorTable(state.listener.get(), limit);
  }
  const int loops = static_cast<int>(state.loops.size());
  state.shared.descriptorThreshold =
      static_cast<int>(std::min<long>(INT_MAX, limit - descriptorReserve(limit, loops)));
  state.shared.loops = loops;
  state.shared.stop.expectLoops(loops);
  std::vector<std::thread> threads;
  for (auto& loop : state.loops) {
    threads.emplace_back([keep = state_, loop = loop.get()] { loop->run(); });
  }
  waitForStop(state, signalFd_.get());
  const bool emptied =
      state.shared.stop.waitUntilEmpty(std::chrono::steady_clock::now() + options_.stopTimeout);
  state.shared.stop.closeAll();
  if (emptied) {
    for (std::thread& thread : threads) thread.join();
  } else {
    for (auto& loop : state.loops) loop->shutdownAll();
    for (std::thread& thread : threads) thread.detach();
  }
  closeListener(state);
  return state.shared.gate.failure();
}

void Server::stop() { beginStop(*state_, KeepAlivesAtStop::switchOff); }

int Server::port() const {
  platform::MutexLock lock(state_->listenerMutex);
  if (!state_->listener.valid()) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace http
