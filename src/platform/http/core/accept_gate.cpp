// The accept back-off and its log line.
#include "platform/http/core/accept_gate.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "platform/error/error.h"
#include "platform/http/core/plain_log.h"

namespace http {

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

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return std::chrono::milliseconds(5);
  return std::min(previous * 2, std::chrono::milliseconds(1000));
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

int descriptorReserve(long limit, int loops) {
  return static_cast<int>(std::min<long>(limit / 4, 16 + 2L * loops));
}

namespace {

// Writes "http: Accept error: <reason>", followed by "; retrying in <delay>" when accepting
// is tried again. A line that cannot be built for lack of memory is lost, as one that cannot
// be written.
void logAcceptError(int error, std::optional<std::chrono::milliseconds> retryIn) {
  try {
    std::string line("http: Accept error: ");
    line.append(platform::systemErrorText(error));
    if (retryIn) line.append("; retrying in ").append(durationText(*retryIn));
    plainLog(line);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

AcceptGate::Clock::time_point AcceptGate::fail(int error) {
  platform::MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (now < pausedUntil_) return pausedUntil_;  // another loop has begun this pause
  delay_ = nextAcceptDelay(delay_);
  pausedUntil_ = now + delay_;
  failing_.store(true, std::memory_order_relaxed);
  logAcceptError(error, delay_);
  return pausedUntil_;
}

void AcceptGate::failedForGood(int error) {
  int none = 0;
  if (fatalError_.compare_exchange_strong(none, error)) logAcceptError(error, std::nullopt);
}

platform::MaybeError AcceptGate::failure() const {
  const int error = fatalError_.load();
  if (error == 0) return std::nullopt;
  return platform::systemError(error);
}

void AcceptGate::succeeded() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  platform::MutexLock lock(mutex_);
  delay_ = std::chrono::milliseconds(0);
  failing_.store(false, std::memory_order_relaxed);
}

}  // namespace http
