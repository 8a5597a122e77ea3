// The process-wide standard error writer: every line the process writes to standard error
// goes through writeStderr, so lines of different threads never interleave. writeAll is the
// unlocked loop beneath it, for writers that serialise their lines themselves.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace platform::output {

// Writes all of `bytes` to `fd`, continuing partial writes and retrying EINTR; takes no lock.
// Returns the operating system's error text when a write fails.
MaybeError writeAll(int fd, std::string_view bytes);

// Writes all of `line` to standard error as one whole write under the process-wide output
// lock, continuing partial writes and retrying EINTR. Returns the operating system's error
// text when the write fails. Where SIGPIPE is ignored, as sunny ignores it, a pipe whose
// reader has gone fails the write with "Broken pipe" like any other failure.
MaybeError writeStderr(std::string_view line);

// Holds the process-wide output lock across writes that must stay together: a line and the
// report of its failure, or a last line before the process ends while the lock is held.
// Not reentrant: never call writeStderr while holding one.
class StderrLock {
 public:
  StderrLock();
  ~StderrLock();
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;

  // Writes all of `line` as writeStderr does, under the lock this object holds.
  MaybeError write(std::string_view line);
};

}  // namespace platform::output
