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
#include <string_view>
#include <vector>

namespace http {

class RequestHeaders {
 public:
  class Values;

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
  Values values(std::string_view name) const;

 private:
  // Field i's line, its CRLF included.
  std::string_view line(std::size_t i) const;
  // Returns the index of the first field at or after `from` with this name, or the number of
  // fields when there is none.
  std::size_t find(std::string_view name, std::size_t from) const;
  // The value of field i, whose name is `name`.
  std::string_view valueOf(std::size_t i, std::string_view name) const;

  std::string_view lines_;
  std::vector<std::uint32_t> ends_;  // one past each line's LF, counted from lines_.data()
};

// The values of one name's fields, for range-for loops; valid as long as the set.
class RequestHeaders::Values {
 public:
  class Iterator {
   public:
    std::string_view operator*() const { return set_->valueOf(field_, name_); }
    Iterator& operator++() {
      field_ = set_->find(name_, field_ + 1);
      return *this;
    }
    bool operator==(const Iterator& other) const { return field_ == other.field_; }

   private:
    friend class Values;
    Iterator(const RequestHeaders* set, std::string_view name, std::size_t field)
        : set_(set), name_(name), field_(field) {}
    const RequestHeaders* set_;
    std::string_view name_;
    std::size_t field_;
  };

  Iterator begin() const { return {set_, name_, set_->find(name_, 0)}; }
  Iterator end() const { return {set_, name_, set_->ends_.size()}; }

 private:
  friend class RequestHeaders;
  Values(const RequestHeaders* set, std::string_view name) : set_(set), name_(name) {}
  const RequestHeaders* set_;
  std::string_view name_;
};

}  // namespace http
