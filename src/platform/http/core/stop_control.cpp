// The stop's phase changes and the wait for the loops.
#include "platform/http/core/stop_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace http {

StopControl::StopControl() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopControl::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

bool StopControl::begin(KeepAlivesAtStop keepAlives) {
  if (begun_.exchange(true)) return false;
  if (keepAlives == KeepAlivesAtStop::switchOff) keepAlives_.store(false);
  phase_.store(StopPhase::closingIdle, std::memory_order_release);
  wake();
  return true;
}

void StopControl::closeAll() {
  phase_.store(StopPhase::closingAll, std::memory_order_release);
  wake();
}

void StopControl::expectLoops(int loops) {
  platform::MutexLock lock(mutex_);
  busyLoops_ = loops;
}

void StopControl::loopEmptied() {
  platform::MutexLock lock(mutex_);
  if (--busyLoops_ == 0) emptied_.notify_all();
}

bool StopControl::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  while (busyLoops_ > 0) {
    if (emptied_.wait_until(mutex_, deadline) == std::cv_status::timeout) return busyLoops_ == 0;
  }
  return true;
}

}  // namespace http
