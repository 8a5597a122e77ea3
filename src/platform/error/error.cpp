// The operating system's error texts, fetched in a thread-safe way.
#include "platform/error/error.h"

#include <cstring>

namespace platform {

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

Error systemError(int code) { return Error(systemErrorText(code), code); }

}  // namespace platform
