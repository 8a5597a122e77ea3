// Large test bodies: their size, their pattern and the check of a chunked response.
#include "large_body.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>

namespace fault {
namespace {

// The letters run from 'a' to 'w', so offset 23 is 'a' again.
char patternByte(std::size_t at) { return static_cast<char>('a' + at % kPatternPeriod); }

}  // namespace

std::size_t largerThanSocketBuffers() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  // When the file cannot be opened, the extractions leave these values alone and the 4 MiB default
  // stands, giving 5 MiB in all.
  std::size_t least = 0, initial = 0, largest = 4 << 20;
  wmem >> least >> initial >> largest;
  return largest + (1 << 20);
}

std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = patternByte(i);
  return body;
}

ChunkedCheck::ChunkedCheck(std::size_t size) : size_(size) {
  for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = patternByte(i);
}

bool ChunkedCheck::feed(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::bad) {
    if (state_ == State::data) {
      // The comparison starts up to 22 bytes into pattern_, so a step is capped at 65536 bytes to
      // stay inside the array. With seen_ at 50, it starts at offset 4.
      std::size_t n = std::min({left_, bytes.size(), pattern_.size() - kPatternPeriod});
      if (bytes.compare(0, n, pattern_.data() + seen_ % kPatternPeriod, n) != 0)
        state_ = State::bad;
      seen_ += n;
      left_ -= n;
      bytes.remove_prefix(n);
      // The state is tested again because a mismatch above must stay bad even when it falls in the
      // chunk's last piece.
      if (left_ == 0 && state_ == State::data) state_ = State::dataEnd;
    } else {
      takeLineByte(bytes.front());
      bytes.remove_prefix(1);
    }
  }
  return state_ != State::bad;
}

void ChunkedCheck::takeLineByte(char c) {
  line_ += c;
  if (state_ == State::sizeLine) {
    if (!line_.ends_with("\r\n")) return;
    // The size is hexadecimal and parsing stops at the CR: "1000\r\n" gives 4096.
    left_ = std::stoull(line_, nullptr, 16);
    state_ = left_ == 0 ? State::trailer : State::data;
  } else if (line_.size() < 2) {
    return;
  } else if (line_ != "\r\n" || state_ == State::done) {
    state_ = State::bad;
  } else {
    // The same empty line means two things: after data it leads to the next size line, after the
    // zero-size chunk it ends the body.
    state_ = state_ == State::dataEnd ? State::sizeLine : State::done;
  }
  line_.clear();
}

std::optional<std::string> readChunkedHead(int fd) {
  std::string pending;
  char buffer[4096];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  if (!pending.starts_with("HTTP/1.1 200 ") ||
      pending.find("\r\nTransfer-Encoding: chunked\r\n") > end) {
    return std::nullopt;
  }
  // One recv may bring body bytes along with the head; the caller must feed these to the check
  // before reading more.
  return pending.substr(end + 4);
}

void readChunkedRest(int fd, ChunkedCheck& check) {
  char buffer[65536];
  // Testing for the end before each recv matters on a kept-alive connection, where a read past the
  // last chunk would wait for bytes that do not come.
  while (!check.whole()) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !check.feed({buffer, static_cast<std::size_t>(n)})) return;
  }
}

}  // namespace fault
