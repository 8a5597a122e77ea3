// The default file writes of a ResponseWriter, and the positioned read it shares with the server.
#include "platform/http/api/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd/regular_file.h"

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
  std::string content;
  if (platform::MaybeError error = platform::readWhole(fd, size, content); !error.ok()) {
    return error;
  }
  write(content);
  return std::nullopt;
}

void ResponseWriter::writeFileContent(std::shared_ptr<const std::string> content) {
  write(*content);
}

}  // namespace http
