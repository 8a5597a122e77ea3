// Large response bodies for the fault tests: files bigger than a connection's socket buffers,
// filled with a short repeating pattern so that a chunked response can be checked as it
// arrives without being kept.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fault {

// More than the kernel buffers for one connection (its largest send buffer plus a megabyte),
// so that a server sending such a file to a reader that stalls is still inside its send.
std::size_t largerThanSocketBuffers();

// The length of the pattern's repeating unit.
inline constexpr std::size_t kPatternPeriod = 23;

// A body of `size` bytes in the pattern that ChunkedCheck expects.
std::string patternBody(std::size_t size);

// Checks a chunked body as it arrives against patternBody, keeping none of it.
class ChunkedCheck {
 public:
  explicit ChunkedCheck(std::size_t size);

  // Takes the next bytes after the header section. Returns false once they are malformed
  // or differ from the expected body.
  bool feed(std::string_view bytes);
  // Returns true iff the last chunk has come and the body was whole.
  bool whole() const { return state_ == State::done && seen_ == size_; }

 private:
  enum class State { sizeLine, data, dataEnd, trailer, done, bad };

  // The bytes outside chunk data: size lines, the CRLF after data, the empty trailer.
  void takeLineByte(char c);

  std::size_t size_;
  std::array<char, kPatternPeriod + 65536> pattern_;
  std::size_t seen_ = 0;
  std::size_t left_ = 0;
  std::string line_;
  State state_ = State::sizeLine;
};

// Reads until the header section has come; returns the bytes after it, or nothing if the
// connection ends first or the response is not a chunked 200.
std::optional<std::string> readChunkedHead(int fd);

// Reads the rest of the response through check until it is whole, fails, or the
// connection ends.
void readChunkedRest(int fd, ChunkedCheck& check);

}  // namespace fault
