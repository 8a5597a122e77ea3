// The header fields of a received request, read where they arrived: the set views the field
// lines in the bytes that carried them and keeps only where each line ends, four bytes a
// field, so that its memory follows the header bytes whatever the number of fields.
//
// Names compare without regard to ASCII case; values are trimmed of spaces and tabs at either
// end. A set is valid as long as the bytes it views (for a request being served: until its
// connection receives again). Copies view the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <string_view>
#include <vector>

#include "platform/text/ascii.h"

namespace http {

class RequestHeaders {
 public:
  // Views `lines`: field lines as a request reader has checked them, each a name, ":", the
  // value with optional spaces or tabs around it, and CRLF. Keeps the storage of earlier
  // fields, so that a set reused for request after request stops allocating.
  void assign(std::string_view lines);
  void clear();

  // Returns the value of the first field with this name, or an empty view when none.
  std::string_view get(std::string_view name) const;
  // Returns true iff a field with this name is present.
  bool has(std::string_view name) const;
  // Returns true iff some field with this name lists `token` among its comma-separated
  // elements, compared without regard to ASCII case.
  bool hasToken(std::string_view name, std::string_view token) const;
  // The values of the fields with this name, in the order they arrived.
  auto values(std::string_view name) const {
    return std::views::iota(std::size_t{0}, ends_.size()) |
           std::views::filter([this, name](std::size_t i) { return isNamed(i, name); }) |
           std::views::transform([this, name](std::size_t i) { return valueOf(i, name); });
  }

 private:
  // Field i's line, its CRLF included.
  std::string_view line(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return {lines_.data() + start, ends_[i] - start};
  }
  // Inline, since every lookup asks it of every field.
  bool isNamed(std::size_t i, std::string_view name) const {
    // A name holds no ":", so the field's name is `name` iff the line goes on with one.
    const std::string_view text = line(i);
    return text.size() > name.size() && text[name.size()] == ':' &&
           platform::text::equalFold(text.substr(0, name.size()), name);
  }
  // The value of field i, whose name is `name`.
  std::string_view valueOf(std::size_t i, std::string_view name) const;

  std::string_view lines_;
  std::vector<std::uint32_t> ends_;  // one past each line's LF, counted from lines_.data()
};

}  // namespace http
