// When loops may accept: the back-off after a passing accept failure (a lack of descriptors
// or memory), shared by every loop, and the descriptor reserve kept for opening files and
// walking the front-end tree.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/thread_annotations.h"

namespace http {

enum class AcceptFailure { retryNow, backOff, fatal };

// Sorts the errno of a failed accept: a passing lack of resources (back off and retry), a
// problem of the one new connection (retry at once), or the end of the listener.
AcceptFailure classifyAcceptFailure(int error);

// Returns the delay after a temporary accept failure, given the delay used after the
// previous consecutive failure (zero for the first): 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// Returns a delay as the accept-error line writes it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds delay);

// Returns how many descriptors accepting leaves free, under an open-file limit, for `loops`
// loops that each open a file or two at a time: a quarter of the limit at most.
int descriptorReserve(long limit, int loops);

class AcceptGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Accepting failed for a passing reason: returns when to try again. The first failure of
  // a pause writes the accept-error line; consecutive failures double the delay.
  Clock::time_point fail(int error) SUNNY_EXCLUDES(mutex_);
  // A connection was accepted: the next failure starts again at 5 ms.
  void succeeded() SUNNY_EXCLUDES(mutex_);
  // Accepting failed for good: writes the accept-error line without a retry and keeps the
  // error for failure(). Only the first call acts.
  void failedForGood(int error);
  // Returns the error that ended accepting, or nothing while accepting has not failed for
  // good.
  platform::MaybeError failure() const;

 private:
  platform::Mutex mutex_;
  std::chrono::milliseconds delay_ SUNNY_GUARDED_BY(mutex_){0};
  Clock::time_point pausedUntil_ SUNNY_GUARDED_BY(mutex_);
  std::atomic<bool> failing_{false};  // spares succeeded() the lock while all is well
  std::atomic<int> fatalError_{0};    // the errno that ended accepting; 0 while none
};

}  // namespace http
