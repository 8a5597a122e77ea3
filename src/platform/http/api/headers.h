// Headers: the header fields of a response, as a handler sets them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A response's header fields in the order they were added; names compare without regard to
// ASCII case. clear() keeps the fields' storage, so a set reused for response after response
// stops allocating once it has grown.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Returns the value of the first field with this name, or an empty view when none.
  std::string_view get(std::string_view name) const;
  // Returns true iff a field with this name is present.
  bool has(std::string_view name) const;
  // Replaces every field of this name by one with the given value.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping any of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void remove(std::string_view name);
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  // The fields in order; valid until the set is next changed.
  std::span<const Field> fields() const { return {fields_.data(), size_}; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use; the rest keep their storage
  std::size_t size_ = 0;
};

}  // namespace http
