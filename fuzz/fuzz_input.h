// Splits one fuzz input into the pieces a target needs: single bytes for choices and
// NUL-separated texts. Every call succeeds; an exhausted input yields zeros and empty texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  // Returns the next byte, or 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Returns the bytes up to the next NUL (which is dropped) or the end of the input.
  std::string_view text() {
    std::size_t end = rest_.find('\0');
    std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }

  // Returns everything not taken yet.
  std::string_view rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

// Stops the run with a message when a property of the code under test does not hold, so
// that libFuzzer saves the input that broke it.
[[noreturn]] void fail(std::string_view what);

inline void require(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

}  // namespace fuzz
