// The default file write of a ResponseWriter, and the positioned read it shares with the server.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/http/handler.h"

namespace http {

long readFileAt(int fd, char* into, std::size_t size, std::size_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

platform::MaybeError ResponseWriter::writeFile(int fd, std::size_t size) {
  // One byte more than the size hint shows at once whether the file goes on.
  std::string content(size + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    const long got = readFileAt(fd, content.data() + done, content.size() - done, done);
    if (got < 0) return platform::Error(platform::systemErrorText(errno));
    done += static_cast<std::size_t>(got);
    if (done < content.size()) break;
    content.resize(content.size() * 2);
  }
  content.resize(done);
  write(content);
  return std::nullopt;
}

}  // namespace http
