// The stop as the loops see it: its phase, the keep-alive switch, the wake-up that tells
// every loop of a change, and the count of loops that still have connections open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "platform/fd/descriptor.h"
#include "platform/sync/thread_annotations.h"

namespace http {

// Whether the start of the stop also switches keep-alives off: a requested stop does, a
// listener that failed for good does not.
enum class KeepAlivesAtStop { stayOn, switchOff };

enum class StopPhase {
  serving,      // before the stop
  closingIdle,  // new and idle connections close; running requests finish
  closingAll,   // every connection closes now and the loops end
};

class StopControl {
 public:
  StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // The eventfd that every loop watches; -1 when none could be made.
  int wakeFd() const { return wakeFd_.get(); }
  StopPhase phase() const { return phase_.load(std::memory_order_acquire); }
  const std::atomic<bool>& keepAlives() const { return keepAlives_; }

  // Starts the stop and wakes the loops, switching keep-alives off as `keepAlives` says.
  // Only the first call acts; returns whether this one did.
  bool begin(KeepAlivesAtStop keepAlives);
  // Every connection closes now; wakes the loops.
  void closeAll();

  // `loops` loops will report once each when they have no connection left in the stop.
  void expectLoops(int loops) SUNNY_EXCLUDES(mutex_);
  void loopEmptied() SUNNY_EXCLUDES(mutex_);
  // Waits until every loop has reported or the deadline passes. Returns true iff all have.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) SUNNY_EXCLUDES(mutex_);

 private:
  void wake();

  platform::Descriptor wakeFd_;
  std::atomic<StopPhase> phase_{StopPhase::serving};
  std::atomic<bool> begun_{false};
  std::atomic<bool> keepAlives_{true};
  platform::Mutex mutex_;
  std::condition_variable_any emptied_;
  int busyLoops_ SUNNY_GUARDED_BY(mutex_) = 0;
};

}  // namespace http
