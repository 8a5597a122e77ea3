// The back-end factory: the one place that makes the kernel interface a loop waits and does
// its socket I/O through.
#pragma once

#include <memory>

#include "platform/http/backend/event_source.h"

namespace http {

// Returns a new back end; check its valid() before use.
std::unique_ptr<EventSource> makeEventSource();

}  // namespace http
