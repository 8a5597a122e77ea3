// The back-end factory: the only code that knows every back end of the build.
#include "platform/http/backend/back_end.h"

#include "platform/http/backend/epoll/poller.h"
#if SUNNY_IO_URING
#include "platform/http/backend/io_uring/ring.h"
#endif

namespace http {

#if SUNNY_IO_URING

bool ioUringUsable() { return ringUsable(); }

std::unique_ptr<EventSource> makeEventSource(LoopBackEnd backEnd) {
  if (backEnd == LoopBackEnd::epoll) return std::make_unique<Poller>();
  return std::make_unique<Ring>();
}

#else

// A build without liburing serves with epoll only.
bool ioUringUsable() { return false; }

std::unique_ptr<EventSource> makeEventSource(LoopBackEnd) { return std::make_unique<Poller>(); }

#endif

}  // namespace http
