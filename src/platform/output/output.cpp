// Standard error writer shared by every logger of the process.
#include "platform/output/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::output {
namespace {

// Guards every write to standard error, for the whole of one line.
std::mutex stderrMutex;

}  // namespace

StderrLock::StderrLock() { stderrMutex.lock(); }

StderrLock::~StderrLock() { stderrMutex.unlock(); }

MaybeError writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error(systemErrorText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

MaybeError StderrLock::write(std::string_view line) { return writeAll(STDERR_FILENO, line); }

MaybeError writeStderr(std::string_view line) {
  StderrLock lock;
  return lock.write(line);
}

}  // namespace platform::output
