// The default file write of a ResponseWriter, and the positioned read it shares with the server.
#include "platform/http/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace http {

// Default file writes read the content into memory and pass it to write() in one piece; the
// positioned read loops over pread, which leaves the descriptor's own offset unmoved.
long readFileAt(int fd, char* into, std::size_t size, std::size_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    // End of file: with 60 bytes left of 100 asked, the result is 60.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long>(done);
}

platform::MaybeError ResponseWriter::writeFile(int fd, std::size_t size) {
  // One byte more than the size shows at once whether the file goes on. A file whose status
  // gives a size ends where a read comes back short; one whose status says 0 (/proc) may
  // come in short pieces and is read until a read returns nothing.
  std::string content(size + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t got =
        ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::systemError(errno);
    done += static_cast<std::size_t>(got);
    if (got == 0 || (done < content.size() && size > 0)) break;
    if (done == content.size()) content.resize(content.size() * 2);
  }
  content.resize(done);
  write(content);
  return std::nullopt;
}

}  // namespace http
