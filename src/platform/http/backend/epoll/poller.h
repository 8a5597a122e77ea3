// The epoll back end of a loop: edge-triggered readiness of its connections, the shared
// listener and the wake-up descriptor, with each socket call made at once. A loop whose waits
// come back full has more ready than one wait returns, and whatever became ready last waits
// behind all of it: there the listener is looked at every wait, and a connection taken while
// the loop is that busy waits for its first bytes in a small set of its own, nested in the
// loop's, so that a new client is never queued behind the busy ones.
#pragma once

#include <sys/epoll.h>

#include <array>

#include "platform/http/backend/event_source.h"

namespace http {

class Poller final : public EventSource {
 public:
  Poller();
  bool valid() const override { return fd_.valid() && newcomers_.valid() && newcomersWatched_; }
  bool watchWake(int fd, void* token) override;
  // One waiting loop is woken per new connection (EPOLLEXCLUSIVE).
  bool startAccepting(int listener, void* token) override;
  void stopAccepting(int listener) override;
  platform::Descriptor accept(int listener, sockaddr_storage& peer) override;
  std::unique_ptr<SocketIo> socketFor(platform::Descriptor fd) override;
  // Edge-triggered reading and writing readiness, from the first call on; the socket leaves
  // the set when its descriptor is closed.
  bool watch(SocketIo& socket) override;
  std::span<const Event> wait(int timeoutMs) override;

 private:
  static constexpr int kBatch = 256;  // events one wait of the loop's set returns at most
  static constexpr int kNewcomerBatch = 64;

  bool watch(int set, int fd, void* token, unsigned events);
  // Reports the newcomers that became ready, each moved into the loop's set as it goes.
  void takeNewcomers(std::size_t& count);
  // Whether a connection waits on the listener, asked when it was not in a full batch.
  bool listenerReadable() const;

  platform::Descriptor fd_;
  // The connections taken while the loop was busy that have not been ready since.
  platform::Descriptor newcomers_;
  bool newcomersWatched_ = false;
  // Waits in a row that came back short of a full batch: the loop counts as busy until a few
  // have, since its ready list may stay long between full waits.
  int shortWaits_ = kShortWaitsWhenIdle;
  static constexpr int kShortWaitsWhenIdle = 16;
  int listener_ = -1;  // while accepting
  void* listenToken_ = nullptr;
  std::array<epoll_event, kBatch> ready_{};
  std::array<epoll_event, kNewcomerBatch> newcomersReady_{};
  std::array<Event, kBatch + kNewcomerBatch + 1> events_{};
};

}  // namespace http
