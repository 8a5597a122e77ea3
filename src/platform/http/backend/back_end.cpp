// The back-end factory: the only code that names the back end.
#include "platform/http/backend/back_end.h"

#include "platform/http/backend/epoll/poller.h"

namespace http {

std::unique_ptr<EventSource> makeEventSource() { return std::make_unique<Poller>(); }

}  // namespace http
