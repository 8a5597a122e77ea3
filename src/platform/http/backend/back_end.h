// The kernel interfaces a loop can wait and do its socket and file I/O through: the choice
// that the server's options name, and the one place that makes either back end.
#pragma once

#include <memory>

#include "platform/http/backend/event_source.h"

namespace http {

enum class LoopBackEnd { epoll, ioUring };

// Returns true iff this build has the io_uring back end and this process can make a ring
// that offers every operation it uses. Checked once; later calls return the first answer.
bool ioUringUsable();

// Returns a new back end of the kind named; check its valid() before use.
std::unique_ptr<EventSource> makeEventSource(LoopBackEnd backEnd);

}  // namespace http
